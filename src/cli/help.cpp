#include "cli/help.hpp"

#include <fmt/format.h>

namespace vantrel::cli {

std::string help_text(std::string_view prog) {
    return fmt::format(
        "VANTREL - Modern Windows DNS Management Agent\n"
        "\n"
        "Usage: {0} [OPTIONS]\n"
        "\n"
        "Options:\n"
        "  --install          Install as Windows Service, preserving registration (requires admin)\n"
        "  --install-fresh    Install as Windows Service, clearing all data (requires admin)\n"
        "  --uninstall        Uninstall Windows Service and clear device data (requires admin)\n"
        "  --uninstall-preserve-data Uninstall service while preserving device data (requires admin)\n"
        "  --start            Start the Windows Service (requires admin)\n"
        "  --stop             Stop the Windows Service (requires admin)\n"
        "  --restart          Restart the Windows Service (requires admin)\n"
        "  --force-restart    Force restart service (kills process if needed) (requires admin)\n"
        "  --kill-process     Force terminate service process (requires admin)\n"
        "  --status           Show Windows Service status\n"
        "  --service          Run as Windows Service\n"
        "  --daemon           Run as background daemon\n"
        "  --register <CODE>  Register device with activation code\n"
        "  --backup-data      Backup device registration data\n"
        "  --restore-data <FILE> Restore device registration data from backup\n"
        "  --clear-data       Clear all stored device data\n"
        "  --show-saved-dns   Show saved original DNS settings\n"
        "  --clear-saved-dns  Clear saved original DNS settings\n"
        "  --help, -h         Show this help message\n"
        "\n"
        "Examples:\n"
        "  {0} --install              # Install/update service (keeps registration)\n"
        "  {0} --install-fresh        # Fresh install (clears registration)\n"
        "  {0} --start                # Start the service\n"
        "  {0} --stop                 # Stop the service\n"
        "  {0} --restart              # Restart the service\n"
        "  {0} --force-restart        # Force restart (if service is stuck)\n"
        "  {0} --status               # Check service status\n"
        "  {0} --register ABC123      # Register device\n"
        "  {0} --backup-data          # Backup registration data\n"
        "  {0} --restore-data backup.json # Restore from backup\n"
        "  {0} --daemon               # Run as daemon\n"
        "  {0} --clear-data           # Clear stored data\n"
        "  {0}                        # Run interactively\n",
        prog);
}

}  // namespace vantrel::cli
