#pragma once

namespace veltaro_output {

// Takes the options out of the arguments, resolves the data folder and runs one command.
// Returns the process exit code.
int main_dispatch(int argc, char** argv);

}  // namespace veltaro_output
