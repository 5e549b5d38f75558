#include "output/main/main.h"

namespace veltaro_output {

int main_dispatch(int, char**) {
    return 0;
}

}  // namespace veltaro_output
