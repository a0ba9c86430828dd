#pragma once

// Reading the location probe's TXT answer: the organisation's DNS says "internal",
// anything else on the way says "external".

#include <string>
#include <vector>

#include "dns/resolver.hpp"
#include "vpn_detection/classification.hpp"

namespace vantrel::location_resolver {

struct TxtVerdict {
    vpn_detection::NetworkLocation location = vpn_detection::NetworkLocation::Unknown;
    // The strings that were valid UTF-8, as they came, up to the one that decided.
    std::vector<std::string> texts_read;
};

// Every character-string of every record in answer order: strings that are not UTF-8
// are skipped; the first whose lower-cased, trimmed text contains "internal" gives
// Internal, else the first that contains "external" gives External (both words are
// tested on each string before the next). Nothing decisive: Unknown.
[[nodiscard]] TxtVerdict evaluate_txt_answer(const std::vector<dns::TxtRecord>& records);

}  // namespace vantrel::location_resolver
