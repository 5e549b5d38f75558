// The process entry: everything happens in main_dispatch.
#include "output/main/main.h"

int main(int argc, char** argv) {
    return veltaro_output::main_dispatch(argc, argv);
}
