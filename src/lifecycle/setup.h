#pragma once
// setup: the path services of the install and setup verbs. For now the three
// folder lookups that the keystore, the self-check and the install context
// share. Each call reads the environment afresh and creates nothing; no
// cache, no logging, safe on any thread (as long as nobody changes the
// environment meanwhile, which the program never does).
#include <string>

namespace setup {

// HOME when set and not empty, taken byte for byte; else "" (the folders
// below then become relative to the working folder).
std::string home_dir();
// CORVANE_CONFIG_DIR when set and not empty, unchanged; else the home folder
// joined with "Library/Application Support/Corvane". Never fails.
std::string config_dir();
// CORVANE_DATA_DIR when set and not empty, unchanged; else the same default
// as config_dir. The keystore lives below it. Never fails.
std::string support_dir();

}  // namespace setup
