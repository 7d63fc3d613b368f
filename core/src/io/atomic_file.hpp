// Writing a file so that a reader sees either the old file whole or the new one whole,
// whenever the writer stops: the bytes go to a new file in the target's folder, which
// is flushed to disk and renamed over the target, and the folder is flushed so the
// rename lasts (the protocol of tavrin_l2.formats.atomic_write).
//
// The new file is created exclusively (never through a link planted at its name) with
// the permission bits a plain open would give it. A writer killed before the rename
// leaves its temporary file (".<name>.<random>.tmp") behind, never a damaged target.
#pragma once

#include <functional>
#include <string>

#include <tavrin_l2/index_file.hpp>

namespace tavrin_l2::detail {

// Calls fill(sink) with a sink that writes to the new file, then puts it in place.
// Throws FileError for the operating system's errors, and whatever fill throws; either
// way the target is left as it was.
void write_atomically(const std::string& path, const std::function<void(const ByteSink&)>& fill);

}  // namespace tavrin_l2::detail
