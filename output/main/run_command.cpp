#include "output/main/link_commands.h"

#include "engine/output/device/devices.h"
#include "output/config/data_files.h"
#include "output/config/file_logger.h"
#include "output/config/identity.h"
#include "output/main/pair_command.h"
#include "output/main/run_loop.h"
#include "output/net/runtime.h"
#include "output/player/player_handle.h"
#include "platform/detach_console.h"
#include "platform/lock_file.h"
#include "support/log.h"
#include "support/text.h"

#include <fmt/format.h>


namespace veltaro_output::main {

namespace {

constexpr std::string_view kTarget = "veltaro_output";

constexpr std::string_view kAlreadyRunning =
    "이 데이터 폴더를 쓰는 veltaro-output이 이미 켜져 있어요. 서비스로 설치했으면 `sudo systemctl restart "
    "veltaro-output`으로 다시 켜세요.";
constexpr std::string_view kExclusiveOnDefault =
    "독점 모드: 출력 장치를 고르지 않아 시스템 기본 장치를 독점으로 열어요. 다른 장치는 `veltaro-output devices`로 "
    "장치 ID를 보고 `veltaro-output set device <ID>`로 고르세요.";

// What the start-up built and run_loop lives on.
struct Started {
    platform::LockFile lock;  // held for the life of the process: run_loop never returns
    config::Identity identity;
    player::PlayerHandle player_handle;
    std::unique_ptr<net::Runtime> runtime;
};

support::Result<Started> start_up(const CommandContext& context) {
    const auto& data_dir = context.data_dir;
    if (auto made = config::create_data_dir(data_dir); !made) return std::unexpected(made.error());

    auto lock = platform::LockFile::open(data_dir / "output.lock");
    if (!lock) return support::fail(fmt::format("{}: {}", data_dir.string(), lock.error().message()));
    // Whatever the cause, a lock not taken means another instance for the user.
    if (lock->try_lock_exclusive()) return support::fail(std::string(kAlreadyRunning));

    config::init_logging(data_dir, context.options.verbose);
    // From here on a failure has a log to go to; in the background it is the only lasting trace.
    auto logged = [&](support::Error error) -> support::Result<Started> {
        if (context.options.background) support::log_error(kTarget, "{}", error.text);
        return std::unexpected(std::move(error));
    };
    auto identity = config::load_or_create_identity(data_dir);
    if (!identity) return logged(identity.error());
    support::log_info(kTarget, "Veltaro Output 1.1.76 시작 (데이터 폴더 {}, 기기 ID {})",
                      config::data_dir_text(data_dir), support::first_scalars(identity->device_id(), 12));

    auto settings = config::load_settings(data_dir);
    support::log_info(kTarget, "이름 {}, 출력 장치 {}, {}", config::device_display_name(settings),
                      settings.device.empty() ? "기본 장치" : settings.device,
                      settings.exclusive ? "독점 모드" : "공유 모드");
    // Not where the default device converts: the opening then says it plays shared.
    if (settings.exclusive && settings.device.empty() &&
        engine::output::device::exclusive_reaches_device(platform::audio::system_host(), std::nullopt)) {
        support::log_info(kTarget, "{}", kExclusiveOnDefault);
    }

    if (!config::load_core_record(data_dir) && platform::console_is_ours()) first_run_pairing(data_dir);

    auto player_handle = player::player_handle_new(data_dir);
    auto runtime = net::build_runtime();
    if (!runtime) return logged(runtime.error());
    return Started{std::move(*lock), std::move(*identity), std::move(player_handle), std::move(*runtime)};
}

}  // namespace

support::Status run_command(const CommandContext& context) {
    // Until the report below, the console that started a background run waits for its outcome.
    platform::DetachedStart detached;
    if (context.options.background) {
        auto detaching = platform::detach_console();
        if (!detaching) return std::unexpected(detaching.error());
        detached = std::move(*detaching);
    }
    auto started = start_up(context);
    if (!started) {
        detached.report_failed(started.error().text);
        return std::unexpected(started.error());
    }
    detached.report_started();
    run_loop(*started->runtime, context.data_dir, started->identity, started->player_handle, link::LinkTimings{});
}

}  // namespace veltaro_output::main
