// The content of the data files (output.json, core.json, identity.json), which a user may edit by
// hand: what reads as a record is written back in a form that reads as the same record.

#include "fuzz_check.h"
#include "output/config/data_files.h"
#include "output/config/identity.h"

using namespace veltaro_output::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::as_text(data, size);

    if (auto settings = parse_settings(input)) {
        auto again = parse_settings(settings_json(*settings));
        FUZZ_CHECK(again && *again == *settings);
    }
    if (auto record = parse_core_record(input)) {
        auto again = parse_core_record(core_record_json(*record));
        FUZZ_CHECK(again && *again == *record);
    }
    if (auto identity = parse_identity_file(input)) {
        auto again = parse_identity_file(identity_file_json(*identity));
        FUZZ_CHECK(again && again->device_id == identity->device_id && again->key == identity->key);
    }
    return 0;
}
