#pragma once
// main: the entry of the program. Reads the argument list, honours --out,
// fixes the process-wide data folder and dispatches on the verb.
namespace main {

inline constexpr const char* kVersion = "0.5.9";  // same as constants::kVersion

// The process entry. Never returns normally in practice: ends the process
// with the exit code of the verb.
int main(int argc, char** argv);

}  // namespace main
