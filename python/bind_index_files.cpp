// Index files and updates for both index kinds: `save` and the module's `load_index`
// (docs/api.md, "Index files"), `add`, `delete` and `compact`, the base an index reads,
// and pickling through the saved form with the base in it. The methods are added to
// the classes bind_index.cpp and bind_partitioned.cpp registered.
//
// Two things here are not plain wrapping:
//  - an index loaded from a file that holds its base reads that base in memory the
//    core owns (copied, or a mapping of the file); the Python object keeps a numpy
//    array over it whose owner shares that memory, so `base()` outlives any later
//    build, add or compact;
//  - saves, loads, adds and compacts run without the interpreter lock, as builds do:
//    a save under the lease a search takes, the others (and deletes) under the lease
//    a build takes (leases.hpp).
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "database_intake.hpp"
#include "index_object.hpp"
#include "leases.hpp"
#include "partitioned_object.hpp"
#include "tavrin_l2/index_file.hpp"

namespace py = pybind11;

namespace tavrin_l2::python {
namespace {

// A path as the operating system takes it (str, bytes or os.PathLike).
std::string os_path(const py::object& path) {
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

// A read-only (n, dim) array over the rows an index reads, kept alive by `owner`.
py::array rows_view(const uint8_t* data, int64_t n, int32_t dim, const py::object& owner) {
    py::array_t<uint8_t> view({py::ssize_t(n), py::ssize_t(dim)},
                              {py::ssize_t(dim), py::ssize_t(1)}, data, owner);
    view.attr("flags").attr("writeable") = false;
    return view;
}

// The owner of a base the core holds, as a Python object that shares it.
py::object shared_owner(std::shared_ptr<const void> held) {
    return py::capsule(new std::shared_ptr<const void>(std::move(held)),
                       [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); });
}

// What the Python object keeps as the owner of the rows after a load: the caller's
// array, or an array over the base the file held.
template <typename Core>
py::object owner_after_load(const Core& core, const py::object& given) {
    if (!given.is_none()) return given;
    return rows_view(core.data(), core.num_vectors(), core.dim(), shared_owner(core.held_base()));
}

// The rows `rows` names: a boolean mask of one entry per row, or row ids (checked by
// the core, which raises IndexError for one outside the index).
std::vector<int32_t> named_rows(const py::object& rows, int64_t n) {
    const py::array arr = py::array::ensure(rows);
    if (!arr || arr.ndim() != 1)
        throw py::type_error("rows to delete must be a 1-D array of row ids or a boolean mask");
    std::vector<int32_t> out;
    if (arr.dtype().kind() == 'b') {
        if (arr.shape(0) != n)
            throw py::value_error("a mask of rows to delete has length " +
                                  std::to_string(arr.shape(0)) + "; the index has " +
                                  std::to_string(n) + " rows");
        const auto mask = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(arr);
        for (int64_t i = 0; i < n; ++i)
            if (mask.data()[i]) out.push_back(int32_t(i));
        return out;
    }
    if (arr.size() == 0) return out;
    if (arr.dtype().kind() != 'i' && arr.dtype().kind() != 'u')
        throw py::type_error("rows to delete must be integer row ids or a boolean mask, not " +
                             std::string(py::str(arr.dtype())));
    const auto ids = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(arr);
    out.reserve(size_t(ids.size()));
    for (py::ssize_t p = 0; p < ids.size(); ++p) {
        const int64_t row = ids.data()[p];
        // The core names a row outside the index; one outside int32 is named here.
        if (row < INT32_MIN || row > INT32_MAX)
            throw py::index_error("delete: row " + std::to_string(row) +
                                  " is outside the index's rows [0, " + std::to_string(n) + ")");
        out.push_back(int32_t(row));
    }
    return out;
}

// The live rows of an index's base, copied: the base compact borrows when the caller
// passes none.
template <typename Core>
py::array_t<uint8_t> live_rows_of(const Core& core) {
    const int64_t n = core.num_vectors(), dim = core.dim();
    py::array_t<uint8_t> out({py::ssize_t(n - core.deleted_count()), py::ssize_t(dim)});
    uint8_t* to = out.mutable_data();
    for (int64_t i = 0; i < n; ++i) {
        if (core.is_deleted(int32_t(i))) continue;
        std::memcpy(to, core.data() + i * dim, size_t(dim));
        to += dim;
    }
    return out;
}

// The base a compact borrows: the caller's (converted as a build converts) or the live
// rows copied.
template <typename Core>
py::array_t<uint8_t> compacted_rows(const Core& core, const py::object& base) {
    if (base.is_none()) return live_rows_of(core);
    const Database db = database_rows(base, "compact", core.dim());
    warn_about_cast(db);
    return db.rows;
}

// The saved form of an index with its base, in memory.
template <typename Core>
py::bytes saved_bytes(const Core& core) {
    std::string bytes;
    SaveOptions options;
    options.include_base = true;
    write_index(core, options, [&](const void* p, size_t size) {
        bytes.append(static_cast<const char*>(p), size);
    });
    return py::bytes(bytes);
}

// Pickles: a built index as its saved form with its base, an unbuilt one as its settings.
py::tuple reduce_index(const py::module_& m, const char* kind, const Config& config, int32_t lists,
                       const PartitionTraining& training, py::object saved) {
    return py::make_tuple(m.attr("_unpickle_index"),
                          py::make_tuple(kind, config, lists, training.iterations,
                                         training.rows_per_list, std::move(saved)));
}

// `made`, a new index object of the file's kind, with the file loaded into it.
template <class Object>
py::object loaded_into(py::object made, const IndexFile& file, const uint8_t* rows, int64_t n,
                       const py::object& given) {
    Object& self = made.cast<Object&>();
    {
        BuildLease lease(self.usage, "load");
        py::gil_scoped_release unlocked;
        self.core.load(file, rows, n);
    }
    self.database = owner_after_load(self.core, given);
    return made;
}

py::object load_into_new(const py::module_& m, const IndexFile& file, const py::object& base) {
    const Config& config = file.config();
    const uint8_t* rows = nullptr;
    int64_t n = 0;
    py::object given = py::none();
    if (!base.is_none()) {
        const py::array arr = py::array::ensure(base);
        if (!arr || arr.ndim() != 2 || arr.shape(1) != config.dim)
            throw py::value_error(file.name() + ": the base must be a 2-D array of rows of " +
                                  std::to_string(config.dim) + " bytes, the index's dim");
        const Database db = database_rows(base, "load_index", config.dim);
        warn_about_cast(db);
        rows = db.rows.data();
        n = db.rows.shape(0);
        given = db.rows;
    }
    if (file.kind() == IndexKind::flat)
        return loaded_into<Index>(m.attr("TavrinL2")(config), file, rows, n, given);
    return loaded_into<Partitioned>(
        m.attr("PartitionedIndex")(config, file.lists(),
                                   py::arg("train_iterations") = file.training().iterations,
                                   py::arg("train_rows_per_list") = file.training().rows_per_list),
        file, rows, n, given);
}

constexpr const char* kSaveDoc =
    "Write the index to `path` atomically (a new file beside it, flushed, then renamed over "
    "it): a save stopped at any point leaves the old file whole. The file holds everything "
    "the build derived from the rows, the deleted rows and, with include_base=True, the base "
    "itself. load_index reads it back.";
constexpr const char* kAddDoc =
    "Add rows without a rebuild: `base` is the grown base, the rows the index was built over "
    "followed by the new ones, which the index borrows from now on. Only the new rows are "
    "encoded, with the steps of the build; the index then answers as one built over all the "
    "rows with those steps. Returns the row count.";
constexpr const char* kDeleteDoc =
    "Delete rows (row ids, or a boolean mask of one entry per row): every search leaves them "
    "out exactly as allowed= leaves out rows, and a saved file keeps them deleted. Row ids "
    "do not change. Returns how many rows were not deleted before.";
constexpr const char* kCompactDoc =
    "Drop the deleted rows: the index then borrows the live rows (a copy of them, or `base` "
    "when given, which must hold exactly those rows in order) and numbers them afresh, as an "
    "index built over them with this index's steps would. Returns the old id of every row, "
    "ascending (int32): new row i was old row kept[i].";

// save, add, delete, compact, and what they leave to read, the same for both kinds:
// only the docs of add and compact say what differs.
template <class Object>
void def_file_methods(py::class_<Object>& cls, const char* add_doc, const char* compact_doc) {
    cls.def(
           "save",
           [](const Object& self, const py::object& path, bool include_base) {
               const std::string where = os_path(path);
               SearchLease lease(self.usage);
               SaveOptions options;
               options.include_base = include_base;
               py::gil_scoped_release unlocked;
               save_index(self.core, where, options);
           },
           py::arg("path"), py::kw_only(), py::arg("include_base") = false, kSaveDoc)
        .def(
            "add",
            [](Object& self, const py::object& base) -> int32_t {
                const Database db = database_rows(base, "add", self.core.dim());
                warn_about_cast(db);
                const auto n = int32_t(db.rows.shape(0));
                py::object previous;
                BuildLease lease(self.usage, "add");
                {
                    py::gil_scoped_release unlocked;
                    self.core.add(db.rows.data(), n);
                }
                previous = std::exchange(self.database, db.rows);
                return n;
            },
            py::arg("base"), add_doc)
        .def(
            "delete",
            [](Object& self, const py::object& rows) -> int64_t {
                const std::vector<int32_t> ids = named_rows(rows, rows_of(self));
                BuildLease lease(self.usage, "delete");
                return self.core.delete_rows(ids.data(), int64_t(ids.size()));
            },
            py::arg("rows"), kDeleteDoc)
        .def(
            "compact",
            [](Object& self, const py::object& base) {
                if (!self.core.built())
                    throw std::logic_error("compact: the index is not built; build it first");
                py::object previous;
                BuildLease lease(self.usage, "compact");
                const py::array_t<uint8_t> rows = compacted_rows(self.core, base);
                std::vector<int32_t> kept;
                {
                    py::gil_scoped_release unlocked;
                    kept = self.core.compact(rows.data());
                }
                previous = std::exchange(self.database, rows);
                return to_array(kept);
            },
            py::arg("base") = py::none(), compact_doc)
        .def("num_deleted", [](const Object& self) { return self.core.deleted_count(); })
        .def("deleted_rows",
             [](const Object& self) {
                 SearchLease lease(self.usage);
                 return to_array(self.core.deleted_rows());
             })
        .def(
            "base",
            [](const Object& self) -> py::object {
                if (!self.core.built()) return py::none();
                return rows_view(self.core.data(), self.core.num_vectors(), self.core.dim(),
                                 self.database);
            },
            "The rows the index reads, (n, dim) uint8, read-only (None before a build).");
}

}  // namespace

void bind_index_files(py::module_& m) {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const FileError& e) {
            // OSError(errno, text, name) becomes FileNotFoundError, PermissionError, ...
            const py::object error =
                py::module_::import("builtins")
                    .attr("OSError")(
                        e.error(), std::strerror(e.error()),
                        py::module_::import("os").attr("fsdecode")(py::bytes(e.path())));
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        }
    });

    auto flat = py::reinterpret_borrow<py::class_<Index>>(m.attr("TavrinL2"));
    def_file_methods(flat, kAddDoc, kCompactDoc);
    flat.def("__reduce__", [m](const Index& self) {
        SearchLease lease(self.usage);
        return reduce_index(
            m, "flat", self.core.config(), 0, {0, 0},
            self.core.built() ? py::object(saved_bytes(self.core)) : py::object(py::none()));
    });

    auto parts = py::reinterpret_borrow<py::class_<Partitioned>>(m.attr("PartitionedIndex"));
    def_file_methods(
        parts,
        "Add rows without a rebuild: `base` is the grown base, the rows the index was built "
        "over followed by the new ones. Each new row is encoded with the steps of the build "
        "and goes to the list of its exact nearest centroid: the index then answers as one "
        "built over all the rows with these centroids and steps. Returns the row count.",
        "Drop the deleted rows from the lists, as TavrinL2.compact does (centroids stay; a "
        "list may be left empty). Returns the old id of every row, ascending.");
    parts.def("__reduce__", [m](const Partitioned& self) {
        SearchLease lease(self.usage);
        return reduce_index(
            m, "partitioned", self.core.config(), self.core.n_lists(), self.core.training(),
            self.core.built() ? py::object(saved_bytes(self.core)) : py::object(py::none()));
    });

    m.def(
        "load_index",
        [m](const py::object& path, const py::object& base, bool mmap, std::optional<bool> verify) {
            const std::string where = os_path(path);
            LoadOptions options;
            options.map = mmap;
            options.verify = verify ? int(*verify) : -1;
            std::optional<IndexFile> file;
            {
                py::gil_scoped_release unlocked;
                file = IndexFile::open(where, options);
            }
            return load_into_new(m, *file, base);
        },
        py::arg("path"), py::arg("base") = py::none(), py::kw_only(), py::arg("mmap") = false,
        py::arg("verify") = py::none(),
        "Load an index saved with save(): a TavrinL2 or a PartitionedIndex, as the file holds. "
        "`base` is the (n, dim) uint8 array the index was built over, which it borrows (checked "
        "by row count and a fingerprint of sampled rows); None reads the base the file holds "
        "(save(..., include_base=True)). mmap=True reads the arrays where they lie in a shared "
        "read-only mapping of the file instead of copying them: processes that map one file "
        "share its pages. verify checks every section's checksum (default: a copied load does, "
        "a mapped one does not). A damaged or foreign file raises ValueError naming the file "
        "and the problem.");

    m.def("_unpickle_index",
          [m](const std::string& kind, const Config& config, int32_t lists, int32_t iterations,
              int32_t rows_per_list, const py::object& saved) -> py::object {
              if (saved.is_none()) {
                  if (kind == "flat") return m.attr("TavrinL2")(config);
                  return m.attr("PartitionedIndex")(config, lists,
                                                    py::arg("train_iterations") = iterations,
                                                    py::arg("train_rows_per_list") = rows_per_list);
              }
              const std::string bytes = saved.cast<std::string>();
              LoadOptions options;
              options.verify = 1;
              const IndexFile file =
                  IndexFile::in_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                       nullptr, "<pickled index>", options);
              return load_into_new(m, file, py::none());
          });
}

}  // namespace tavrin_l2::python
