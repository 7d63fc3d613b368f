// What a built (or loaded) flat index holds beyond its settings: the encoding of its
// rows, the rows deleted since, and the base itself when the index holds it (loaded
// from a file that held it).
#pragma once

#include <memory>

#include <tavrin_l2/tavrin_l2.hpp>

#include "common/deleted_rows.hpp"
#include "common/stored_array.hpp"
#include "index/encoding.hpp"

namespace tavrin_l2 {

struct TavrinL2::State {
    detail::Encoding enc;
    detail::DeletedRows deleted;
    // n x dim bytes, when the index holds its base (null when it borrows the caller's):
    // shared, so that whoever reads the base (a Python array of it) keeps it too.
    std::shared_ptr<const detail::StoredArray<uint8_t>> base;
};

}  // namespace tavrin_l2
