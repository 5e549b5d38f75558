// autostart: start the renderer in the background at log-in.
#include "output/config/data_files.h"
#include "output/main/commands.h"
#include "platform/autostart.h"
#include "platform/env.h"
#include "support/text.h"

#include <array>
#include <ostream>

namespace veltaro_output::main {

namespace {

constexpr std::string_view kOn = "로그인하면 창 없이 켜져요. 기록은 데이터 폴더의 logs/output.log에 남아요.\n";
constexpr std::string_view kOff = "자동 실행을 껐어요.\n";

}  // namespace

support::Status autostart_command(const CommandContext& context) {
    std::optional<std::string_view> word;
    if (!context.args.empty()) word = context.args.front();
    auto on = parse_on_off(word);
    if (!on) return std::unexpected(on.error());

    if (!*on) {
        // A missing entry counts as switched off.
        (void)platform::disable_autostart();
        context.out << kOff;
        return {};
    }

    auto executable = platform::executable_path();
    if (!executable) return std::unexpected(executable.error());
    // At log-in the current folder is another one: a relative data folder would point elsewhere.
    auto data_dir = config::absolute_data_dir(context.data_dir);
    if (!data_dir) return std::unexpected(data_dir.error());
    const std::array<std::string, 5> command{*executable, "--data", data_dir->string(), "run", "--background"};
    if (auto enabled = platform::enable_autostart(command); !enabled) {
        return support::fail(std::string(support::trim_unicode(support::utf8_lossy(enabled.error().text))));
    }
    context.out << kOn;
    return {};
}

}  // namespace veltaro_output::main
