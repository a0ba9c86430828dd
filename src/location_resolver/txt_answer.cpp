#include "location_resolver/txt_answer.hpp"

#include "util/text.hpp"

namespace vantrel::location_resolver {

TxtVerdict evaluate_txt_answer(const std::vector<dns::TxtRecord>& records) {
    TxtVerdict verdict;
    for (const dns::TxtRecord& record : records) {
        for (const std::string& text : record) {
            if (!util::is_valid_utf8(text)) {
                continue;
            }
            verdict.texts_read.push_back(text);
            // ASCII lower-casing is enough here: the only non-ASCII characters whose lower case
            // holds an ASCII letter are U+0130 (to "i" and a combining dot, which can never be
            // followed by the "n" of "internal") and the Kelvin sign (to "k"), so neither word
            // can appear by full Unicode lower-casing where it does not appear by this one.
            const std::string lowered = util::ascii_lower(util::trim(text));
            if (lowered.find("internal") != std::string::npos) {
                verdict.location = vpn_detection::NetworkLocation::Internal;
                return verdict;
            }
            if (lowered.find("external") != std::string::npos) {
                verdict.location = vpn_detection::NetworkLocation::External;
                return verdict;
            }
        }
    }
    return verdict;
}

}  // namespace vantrel::location_resolver
