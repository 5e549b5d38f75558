// licenses: the open-source notice, built from the component table and the compiled-in texts.
#include "output/main/commands.h"
#include "output/main/licenses.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <vector>

namespace veltaro_output::main {
namespace {

constexpr std::string_view kTitle = "Veltaro Output (Windows · 리눅스 · 라즈베리 파이) 오픈소스 고지\n";
// The program links GPL components (FFmpeg and FFTW as Debian builds them), so the notice says
// so instead of calling the program closed source.
constexpr std::string_view kPreamble =
    "이 프로그램에는 아래에 적은 오픈소스 소프트웨어가 들어 있어요. 각 구성 요소의 권리는 그 권리자에게 "
    "있고, 각각 아래에 옮겨 적은 라이선스 조건에 따라 배포돼요. 이 프로그램 자체는 오픈소스로 공개하지 "
    "않지만, GPL 구성 요소와 함께 링크되어 있으므로 배포할 때는 그 조건을 따라요. GPL·LGPL 구성 요소의 "
    "소스 코드는 각 항목의 주소에서 받을 수 있어요.\n";
constexpr std::string_view kCountHeading = "라이브러리 {}개\n";
constexpr std::string_view kAppliesTo = "적용 대상: {}\n";

}  // namespace

std::string open_source_notice() {
    const std::string equals_rule(72, '=');
    const std::string dash_rule(72, '-');
    auto components = licensed_components();

    std::string notice(kTitle);
    notice += '\n';
    notice += kPreamble;
    notice += '\n';
    notice += equals_rule + '\n';
    notice += fmt::format(kCountHeading, components.size());
    notice += '\n';
    for (const auto& c : components) {
        notice += fmt::format("{}  |  {}  |  {}  |  {}\n", c.name, c.version, c.licence, c.source);
    }
    notice += equals_rule + '\n';

    // One block per text, in the order the components first name it.
    std::vector<std::string_view> texts;
    for (const auto& c : components) {
        for (auto text : c.texts) {
            if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
        }
    }
    for (auto text : texts) {
        std::vector<std::string_view> users;
        for (const auto& c : components) {
            if (std::find(c.texts.begin(), c.texts.end(), text) != c.texts.end()) users.push_back(c.name);
        }
        notice += '\n';
        notice += dash_rule + '\n';
        notice += fmt::format(kAppliesTo, fmt::join(users, ", "));
        notice += '\n';
        std::string_view body = embedded_licence_text(text);
        notice += body;
        if (!body.ends_with('\n')) notice += '\n';
    }
    return notice;
}

support::Status licenses_command(const CommandContext& context) {
    // One write; a failing standard output is not worth an error.
    const std::string notice = open_source_notice();
    context.out.write(notice.data(), static_cast<std::streamsize>(notice.size()));
    context.out.flush();
    context.out.clear();
    return {};
}

}  // namespace veltaro_output::main
