#include "output/main/link_commands.h"

#include "output/config/data_files.h"
#include "output/config/file_logger.h"
#include "output/config/identity.h"
#include "output/link/controller.h"
#include "output/link/supervisor.h"
#include "output/main/pair_command.h"
#include "output/net/address.h"
#include "output/net/runtime.h"
#include "output/player/player_handle.h"
#include "platform/detach_console.h"
#include "platform/lock_file.h"
#include "support/log.h"

#include <fmt/format.h>

#include <unistd.h>

#include <thread>

namespace veltaro_output::main {

namespace {

constexpr std::string_view kTarget = "veltaro_output";

constexpr std::string_view kAlreadyRunning =
    "이 데이터 폴더를 쓰는 veltaro-output이 이미 켜져 있어요. 서비스로 설치했으면 `sudo systemctl restart "
    "veltaro-output`으로 다시 켜세요.";
constexpr std::string_view kNotRegistered =
    "아직 Core에 등록하지 않았어요. 다른 창에서 `veltaro-output pair <6자리 코드>`로 등록하면 바로 연결해요.";
constexpr std::string_view kExclusiveNeedsDevice =
    "독점 모드는 출력 장치를 골라야 적용돼요 (지금은 기본 장치로 공유 재생). `veltaro-output devices`로 장치 ID를 "
    "보고 `veltaro-output set device <ID>`로 고르세요.";

void wait_for_core_json_change(const std::filesystem::path& data_dir, const link::LinkTimings& timings) {
    const auto before = config::file_stamp(data_dir, "core.json");
    while (config::file_stamp(data_dir, "core.json") == before) std::this_thread::sleep_for(timings.registration_poll);
}

// The supervisor's outer loop: one pass per loaded registration. Never returns.
[[noreturn]] void run_loop(net::Runtime& runtime, const std::filesystem::path& data_dir,
                           const config::Identity& identity, const player::PlayerHandle& player_handle,
                           const link::LinkTimings& timings) {
    bool announced = false;
    for (;;) {
        // Taken before the file is read, so a change in between shows up as a change later.
        auto stamp = config::file_stamp(data_dir, "core.json");
        auto record = config::load_core_record(data_dir);
        if (!record) {
            if (!announced) support::log_info(kTarget, "{}", kNotRegistered);
            announced = true;
            std::this_thread::sleep_for(timings.registration_poll);
            continue;
        }
        announced = false;
        support::log_info(kTarget, "등록한 Core: {} ({})", record->name,
                          net::format_host_port(record->host, record->port));
        auto controller = link::controller_new(runtime, data_dir, *record, stamp, identity.device_id(), identity,
                                               player_handle);
        auto end = link::run_session_loop(runtime, controller, timings);
        // On this thread, before the next controller: its tracks must not keep playing. Given up
        // first, so that no play of it still queued or opening starts after the stop.
        link::give_up_controller(*controller);
        player::stop_playback(player_handle);
        controller.reset();
        if (end.kind == link::SessionEnd::Kind::Refused) {
            support::log_warn(kTarget, "{} 다시 등록해 주세요: veltaro-output pair <6자리 코드>", end.reason);
            wait_for_core_json_change(data_dir, timings);
        } else {
            support::log_info(kTarget, "등록 정보가 바뀌어 다시 연결해요");
        }
    }
}

}  // namespace

support::Status run_command(const CommandContext& context) {
    const auto& data_dir = context.data_dir;
    if (context.options.background) {
        if (auto detached = platform::detach_console(); !detached) return detached;
    }
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return support::fail(fmt::format("{}: {}", data_dir.string(), ec.message()));

    auto lock = platform::LockFile::open(data_dir / "output.lock");
    if (!lock) return support::fail(fmt::format("{}: {}", data_dir.string(), lock.error().message()));
    // Whatever the cause, a lock not taken means another instance for the user.
    if (lock->try_lock_exclusive()) return support::fail(std::string(kAlreadyRunning));
    // `lock` stays open, and the lock held, for the life of the process: run_loop never returns.

    config::init_logging(data_dir, context.options.verbose);
    auto identity = config::load_or_create_identity(data_dir);
    if (!identity) return std::unexpected(identity.error());
    support::log_info(kTarget, "Veltaro Output 1.1.76 시작 (데이터 폴더 {}, 기기 ID {})", data_dir.string(),
                      identity->device_id().substr(0, 12));

    auto settings = config::load_settings(data_dir);
    support::log_info(kTarget, "이름 {}, 출력 장치 {}, {}", config::device_display_name(settings),
                      settings.device.empty() ? "기본 장치" : settings.device,
                      settings.exclusive ? "독점 모드" : "공유 모드");
    if (settings.exclusive && settings.device.empty()) support::log_info(kTarget, "{}", kExclusiveNeedsDevice);

    if (!config::load_core_record(data_dir) && isatty(STDIN_FILENO)) first_run_pairing(data_dir);

    auto player_handle = player::player_handle_new(data_dir);
    auto runtime = net::build_runtime();
    if (!runtime) return std::unexpected(runtime.error());
    run_loop(**runtime, data_dir, *identity, player_handle, link::LinkTimings{});
}

}  // namespace veltaro_output::main
