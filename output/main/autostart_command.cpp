// autostart: start the renderer in the background at log-in.
#include "output/config/data_files.h"
#include "output/main/commands.h"
#include "platform/autostart.h"
#include "platform/env.h"
#include "support/text.h"

#include <fmt/format.h>

#include <array>
#include <ostream>

namespace veltaro_output::main {

namespace {

constexpr std::string_view kOn = "로그인하면 창 없이 켜져요. 기록은 데이터 폴더의 logs/output.log에 남아요.\n";
constexpr std::string_view kOff = "자동 실행을 껐어요.\n";
// A desktop entry is UTF-8 text: the desktop skips one that is not, whole.
constexpr std::string_view kPathNotUtf8 =
    "{}: 폴더 이름이 UTF-8이 아니라 자동 실행 항목에 적을 수 없어요. UTF-8 이름의 폴더를 --data로 골라 주세요.";

}  // namespace

support::Status autostart_command(const CommandContext& context) {
    std::optional<std::string_view> word;
    if (!context.args.empty()) word = context.args.front();
    auto on = parse_on_off(word);
    if (!on) return std::unexpected(on.error());

    auto failure = [](const support::Error& error) {
        return support::fail(std::string(support::trim_unicode(support::utf8_lossy(error.text))));
    };
    if (!*on) {
        if (auto disabled = platform::disable_autostart(); !disabled) return failure(disabled.error());
        context.out << kOff;
        return {};
    }

    auto executable = platform::executable_path();
    if (!executable) return std::unexpected(executable.error());
    // At log-in the current folder is another one: a relative data folder would point elsewhere.
    auto data_dir = config::absolute_data_dir(context.data_dir);
    if (!data_dir) return std::unexpected(data_dir.error());
    if (!support::is_valid_utf8(data_dir->string())) {
        return support::fail(fmt::format(kPathNotUtf8, support::utf8_lossy(data_dir->string())));
    }
    // Every log-in would start a run that fails at once, unseen.
    if (auto possible = config::check_data_dir_possible(*data_dir); !possible) return possible;
    const std::array<std::string, 5> command{*executable, "--data", data_dir->string(), "run", "--background"};
    if (auto enabled = platform::enable_autostart(command); !enabled) return failure(enabled.error());
    context.out << kOn;
    return {};
}

}  // namespace veltaro_output::main
