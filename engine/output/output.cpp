/*
 * Turns formats and errors into the Korean text that users read, plus a short English name for the
 * output mode. The switches have no default branch, so a compiler can warn when an enumerator is
 * added without a text; the return after each covers values outside the enum.
 */
#include "engine/output/output.h"

#include <fmt/format.h>

namespace engine::output {

// The views point at string literals, so they stay valid for the whole run.
std::string_view display_text(SampleFormat format) {
    switch (format) {
        case SampleFormat::Int16: return "16bit 정수";
        case SampleFormat::Int24Packed: return "24bit 정수 (3바이트)";
        case SampleFormat::Int24In32: return "24bit 정수 (4바이트 컨테이너)";
        case SampleFormat::Int32: return "32bit 정수";
        case SampleFormat::Float32: return "32bit 실수";
        case SampleFormat::NativeDsd: return "네이티브 DSD (1bit)";
    }
    return "";
}

std::string_view display_text(ShareMode share) { return share == ShareMode::Exclusive ? "독점" : "공유"; }

std::string_view debug_name(OutputMode mode) { return mode == OutputMode::Polling ? "Polling" : "Events"; }

std::string OutputFormat::describe() const {
    // fmt writes a double as the shortest decimal that reads back the same: 44.1, 48, 352.8.
    const double khz = rate / 1000.0;
    // Frames to milliseconds: 441 frames at 44100 Hz are 10.0 ms. A format with no rate shows 0.0
    // rather than the result of dividing by zero.
    const double buffer_ms = rate == 0 ? 0.0 : buffer_frames * 1000.0 / rate;
    return fmt::format("{} · {} · {} kHz · {} · {} ch · 버퍼 {:.1f} ms ({})", device, display_text(share), khz,
                       display_text(format), channels, buffer_ms, mode == OutputMode::Polling ? "폴링" : "이벤트");
}

std::string OutputError::text() const {
    switch (kind_) {
        case Kind::DeviceNotFound: return fmt::format("출력 장치를 찾을 수 없어요: {}", detail_);
        case Kind::UnsupportedFormat: return fmt::format("장치가 독점 모드에서 이 포맷을 지원하지 않아요: {}", detail_);
        case Kind::DeviceBusy: return "다른 앱이 장치를 독점 모드로 사용 중이에요";
        case Kind::ExclusiveDisabled:
            return "ALSA에서 이 장치를 독점 모드로 열 수 없어요 (장치를 잡고 있는 프로그램을 닫거나 `veltaro-output "
                   "devices`로 본 hw: 장치를 고르세요)";
        case Kind::NotOpen: return "장치가 열려 있지 않아요";
        case Kind::ThreadStopped: return "출력 스레드가 중지됐어요";
        case Kind::DeviceRemoved:
            // The detail is bracketed only when there is one, so an empty one leaves no stray
            // brackets.
            return fmt::format("출력 장치가 빠졌거나 꺼졌어요{}. 장치를 다시 연결하거나 설정 → 출력에서 다른 장치를 골라 주세요",
                               detail_.empty() ? std::string() : fmt::format(" ({})", detail_));
        case Kind::Other: return fmt::format("출력 오류: {}", detail_);
    }
    return fmt::format("출력 오류: {}", detail_);
}

}  // namespace engine::output
