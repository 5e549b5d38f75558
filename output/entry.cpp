// The process entry: everything happens in main_dispatch.
#include "output/main/main.h"
#include "support/process.h"

int main(int argc, char** argv) {
    // Before any thread exists.
    support::set_up_process_memory();
    return veltaro_output::main_dispatch(argc, argv);
}
