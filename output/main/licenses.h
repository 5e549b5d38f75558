#pragma once
// The open-source notice printed by `licenses`: the components the program contains, as data.

#include <span>
#include <string>
#include <string_view>

namespace veltaro_output::main {

struct LicensedComponent {
    std::string_view name;
    std::string_view debian_package;  // where the version comes from
    std::string_view version;         // the installed package's version when the program was built
    std::string_view licence;         // SPDX expression
    std::string_view source;          // where its source code can be had
    std::span<const std::string_view> texts;  // names of the licence texts in main/licenses/
};

std::span<const LicensedComponent> licensed_components();

// A licence text compiled in from output/main/licenses/<name>.txt; empty when there is none.
std::string_view embedded_licence_text(std::string_view name);

// The whole notice.
std::string open_source_notice();

}  // namespace veltaro_output::main
