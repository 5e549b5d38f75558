// The components in the program's open-source notice: one entry per library linked into
// veltaro-output. A change that links another library adds its row here and its texts to
// output/main/licenses/ (Debian's /usr/share/doc/<package>/copyright, and the full licence from
// /usr/share/common-licenses where that file only refers to it). tests/commands checks the
// versions against the installed packages.
#include "output/main/licenses.h"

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

constexpr std::array kComponents{
    LicensedComponent{"{fmt}", "libfmt9", "9.1.0+ds1-2", "MIT", "https://github.com/fmtlib/fmt", kFmtTexts},
    LicensedComponent{"JSON for Modern C++", "nlohmann-json3-dev", "3.11.2-2", "MIT",
                      "https://github.com/nlohmann/json", kJsonTexts},
    LicensedComponent{"OpenSSL", "libssl3", "3.0.19-1~deb12u2", "Apache-2.0", "https://github.com/openssl/openssl",
                      kOpenSslTexts},
    LicensedComponent{"libsodium", "libsodium23", "1.0.18-1+deb12u1", "ISC", "https://github.com/jedisct1/libsodium",
                      kSodiumTexts},
    // Debian builds FFmpeg with --enable-gpl: libavformat, libavcodec and libavutil are GPL.
    LicensedComponent{"FFmpeg (libavformat, libavcodec, libavutil)", "libavcodec59", "7:5.1.9-0+deb12u1",
                      "GPL-2.0-or-later", "https://ffmpeg.org/download.html", kFfmpegTexts},
    LicensedComponent{"Opus", "libopus0", "1.3.1-3", "BSD-3-Clause", "https://opus-codec.org/downloads/", kOpusTexts},
    LicensedComponent{"WavPack", "libwavpack1", "5.6.0-1", "BSD-3-Clause", "https://github.com/dbry/WavPack",
                      kWavPackTexts},
    LicensedComponent{"FFTW", "libfftw3-double3", "3.3.10-1", "GPL-2.0-or-later", "https://www.fftw.org/download.html",
                      kFftwTexts},
    LicensedComponent{"ALSA library (alsa-lib)", "libasound2", "1.2.8-1+b1", "LGPL-2.1-or-later",
                      "https://github.com/alsa-project/alsa-lib", kAlsaTexts},
    // Asio and Beast are header libraries compiled into the program.
    LicensedComponent{"Boost (Asio, Beast)", "libboost1.81-dev", "1.81.0-5+deb12u1", "BSL-1.0",
                      "https://www.boost.org/users/download/", kBoostTexts},
};

}  // namespace

std::span<const LicensedComponent> licensed_components() { return kComponents; }

}  // namespace veltaro_output::main
