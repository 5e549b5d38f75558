// The components in the program's open-source notice: one entry per library linked into
// veltaro-output. A change that links another library adds its row here and its texts to
// output/main/licenses/ (Debian's /usr/share/doc/<package>/copyright, and the full licence from
// /usr/share/common-licenses where that file only refers to it), and its package to the list in
// output/CMakeLists.txt: the versions are those of the packages installed when the program is built.
#include "output/main/licenses.h"

#include "package_versions.h"

#include <array>

namespace veltaro_output::main {
namespace {

using namespace std::string_view_literals;

constexpr std::array kFmtTexts{"fmt"sv, "CC0-1.0"sv};
constexpr std::array kJsonTexts{"nlohmann-json"sv};
constexpr std::array kOpenSslTexts{"openssl"sv, "Apache-2.0"sv};
constexpr std::array kSodiumTexts{"libsodium"sv, "CC0-1.0"sv, "GPL-2"sv};
constexpr std::array kFfmpegTexts{"ffmpeg"sv, "GPL-2"sv, "LGPL-2.1"sv};
constexpr std::array kOpusTexts{"opus"sv};
constexpr std::array kWavPackTexts{"wavpack"sv};
constexpr std::array kFftwTexts{"fftw"sv, "GPL-2"sv};
constexpr std::array kAlsaTexts{"alsa-lib"sv, "LGPL-2.1"sv};
constexpr std::array kBoostTexts{"boost"sv};

constexpr LicensedComponent component(std::string_view name, std::string_view package, std::string_view licence,
                                      std::string_view source, std::span<const std::string_view> texts) {
    return LicensedComponent{name, package, package_version(package), licence, source, texts};
}

constexpr std::array kComponents{
    component("{fmt}", "libfmt9", "MIT", "https://github.com/fmtlib/fmt", kFmtTexts),
    component("JSON for Modern C++", "nlohmann-json3-dev", "MIT", "https://github.com/nlohmann/json", kJsonTexts),
    component("OpenSSL", "libssl3", "Apache-2.0", "https://github.com/openssl/openssl", kOpenSslTexts),
    component("libsodium", "libsodium23", "ISC", "https://github.com/jedisct1/libsodium", kSodiumTexts),
    // Debian builds FFmpeg with --enable-gpl: libavformat, libavcodec and libavutil are GPL.
    component("FFmpeg (libavformat, libavcodec, libavutil)", "libavcodec59", "GPL-2.0-or-later",
              "https://ffmpeg.org/download.html", kFfmpegTexts),
    component("Opus", "libopus0", "BSD-3-Clause", "https://opus-codec.org/downloads/", kOpusTexts),
    component("WavPack", "libwavpack1", "BSD-3-Clause", "https://github.com/dbry/WavPack", kWavPackTexts),
    component("FFTW", "libfftw3-double3", "GPL-2.0-or-later", "https://www.fftw.org/download.html", kFftwTexts),
    component("ALSA library (alsa-lib)", "libasound2", "LGPL-2.1-or-later", "https://github.com/alsa-project/alsa-lib",
              kAlsaTexts),
    // Asio and Beast are header libraries compiled into the program.
    component("Boost (Asio, Beast)", "libboost1.81-dev", "BSL-1.0", "https://www.boost.org/users/download/",
              kBoostTexts),
};

constexpr bool every_version_known() {
    for (const auto& c : kComponents) {
        if (c.version.empty()) return false;
    }
    return true;
}
// Every package of the table is one the build read the version of.
static_assert(every_version_known(), "a component's package is missing from the list in output/CMakeLists.txt");

}  // namespace

std::span<const LicensedComponent> licensed_components() { return kComponents; }

}  // namespace veltaro_output::main
