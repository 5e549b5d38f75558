#include "output/main/run_loop.h"

#include "output/config/data_files.h"
#include "output/link/controller.h"
#include "output/link/supervisor.h"
#include "output/net/address.h"
#include "support/log.h"

#include <thread>

namespace veltaro_output::main {

namespace {

constexpr std::string_view kTarget = "veltaro_output";

constexpr std::string_view kNotRegistered =
    "아직 Core에 등록하지 않았어요. 다른 창에서 `veltaro-output pair <6자리 코드>`로 등록하면 바로 연결해요.";

// Against the stamp of the registration that was refused, not one taken now: a new pairing that
// lands between the refusal and this wait must end it, not be waited past. The program's own saves
// of core.json during the session are in that stamp, so they do not end it.
void wait_for_core_json_change(const std::filesystem::path& data_dir, const std::optional<config::FileStamp>& before,
                               const link::LinkTimings& timings) {
    while (config::file_stamp(data_dir, "core.json") == before) std::this_thread::sleep_for(timings.registration_poll);
}

}  // namespace

void run_loop_pass(net::Runtime& runtime, const std::filesystem::path& data_dir, const config::Identity& identity,
                   const player::PlayerHandle& player_handle, const link::LinkTimings& timings,
                   RunLoopState& state) {
    // Taken before the file is read, so a change in between shows up as a change later.
    auto stamp = config::file_stamp(data_dir, "core.json");
    auto record = config::load_core_record(data_dir);
    if (!record) {
        if (!state.announced) support::log_info(kTarget, "{}", kNotRegistered);
        state.announced = true;
        std::this_thread::sleep_for(timings.registration_poll);
        return;
    }
    state.announced = false;
    support::log_info(kTarget, "등록한 Core: {} ({})", record->name, net::format_host_port(record->host, record->port));
    auto controller =
        link::controller_new(runtime, data_dir, *record, stamp, identity.device_id(), identity, player_handle);
    auto end = link::run_session_loop(runtime, controller, timings);
    // On this thread, before the next controller: its tracks must not keep playing. Given up
    // first, so that no play of it still queued or opening starts after the stop.
    link::give_up_controller(*controller);
    player::stop_playback(player_handle);
    // The registration as the controller last knew it, its own saves included.
    const auto refused_stamp = [&] {
        std::lock_guard lock(controller->core_json_stamp_mutex);
        return controller->core_json_stamp;
    }();
    controller.reset();
    if (end.kind == link::SessionEnd::Kind::Refused) {
        support::log_warn(kTarget, "{} 다시 등록해 주세요: veltaro-output pair <6자리 코드>", end.reason);
        wait_for_core_json_change(data_dir, refused_stamp, timings);
    } else {
        support::log_info(kTarget, "등록 정보가 바뀌어 다시 연결해요");
    }
}

void run_loop(net::Runtime& runtime, const std::filesystem::path& data_dir, const config::Identity& identity,
              const player::PlayerHandle& player_handle, const link::LinkTimings& timings) {
    RunLoopState state;
    for (;;) run_loop_pass(runtime, data_dir, identity, player_handle, timings, state);
}

}  // namespace veltaro_output::main
