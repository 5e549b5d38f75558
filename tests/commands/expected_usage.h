#pragma once
// The usage text, typed in from the command-line description (1447 bytes, no final line feed), with
// autostart described as this build does it: an entry for the desktop log-in.

#include <string_view>

inline constexpr std::string_view kExpectedUsage = R"usage(Veltaro Output — Core의 재생 기기가 되는 출력 전용 프로그램

쓰는 법: veltaro-output [--data <폴더>] <명령>

  run                 재생 기기로 동작 (명령을 안 주면 이것)
  pair [주소] <코드>   Core에 이 기기를 등록. 코드는 Core 관리 페이지의 "기기 연결 › 새 기기 연결"
                      (PC 앱은 설정 › 기기 연결)에 나오는 6자리. 주소를 빼면 같은 네트워크에서 찾는다
  find                같은 네트워크의 Core 찾기
  devices             출력 장치 목록
  set <항목> <값>      설정 바꾸기 (돌고 있으면 다음 곡부터 적용)
                        name <이름>               재생 기기 목록에 보일 이름
                        device <장치 ID|default>  출력 장치 (devices로 본 ID).
                                                  null이면 소리 없이 재생만 (설치 점검용)
                        exclusive on|off          독점 모드 (비트퍼펙트)
                        dsd-dop on|off            DSD를 DoP로 보내기 (DAC가 받을 때만)
                        upsample <Hz>|off         업샘플링 상한 (독점 모드에서만)
  status              설정과 등록한 Core
  unpair              등록 지우기
  autostart on|off    데스크톱에 로그인하면 창 없이 켜기
  version             판 번호
  licenses            오픈소스 고지)usage";
