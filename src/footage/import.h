#pragma once
// import: brings single files into a project folder. For now the free-name
// rule that the resumable download uses for a finished file. Stateless, safe
// from any thread (two callers racing for one name can both be given it).
#include <string>

namespace import {

// `path` itself when nothing is there (its status cannot be read); else the
// first of "{stem}_2{ext}", "{stem}_3{ext}", ... in the same folder whose
// status cannot be read. The extension is the text from the last "." of the
// last name ("clip.mov" gives clip_2.mov; "README" gives README_2; ".hidden"
// and ".." have none).
std::string unique_path(const std::string& path);

}  // namespace import
