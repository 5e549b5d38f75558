#pragma once
// Telling the registered Core that this device leaves it: a short session of its own to the stored
// address only, authenticated like the renderer's, that makes one `device_unpair` call.

#include "output/config/data_files.h"
#include "output/config/identity.h"
#include "output/link/timings.h"
#include "support/error.h"

#include <chrono>

namespace veltaro_output::net {
class Runtime;
}

namespace veltaro_output::link {

// Blocks the calling thread (never a runtime worker) for at most `limit`; the failure's text when
// the Core did not confirm, "Core가 응답하지 않아요" when the limit ran out.
support::Status unpair_device(net::Runtime& runtime, const config::CoreRecord& record,
                              const config::Identity& identity, std::chrono::milliseconds limit,
                              const LinkTimings& timings = {});

}  // namespace veltaro_output::link
