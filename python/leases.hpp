// Who is inside an index's core right now, for the bindings of both index kinds: their
// batches and builds run without the interpreter lock, so a build from another thread
// could free the arrays and the database under a running search.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>

namespace tavrin_l2::python {

inline constexpr const char* kBuildDuringSearch =
    "build called while a search of this index is running; wait for the search to return";
inline constexpr const char* kSearchDuringBuild =
    "search called while a build of this index is running; wait for the build to return";
inline constexpr const char* kBuildDuringBuild =
    "build called while another build of this index is running; wait for that build to return";

// Who is inside the core right now. Searches only read it and may overlap each other;
// a build rewrites every array and may overlap nothing. A conflict raises at once
// rather than waiting: a caller that builds under its own searches has a bug to see.
struct Usage {
    std::mutex mutex;
    int searches = 0;
    bool building = false;
};

class SearchLease {
public:
    explicit SearchLease(Usage& usage) : usage_(usage) {
        std::lock_guard<std::mutex> lock(usage_.mutex);
        if (usage_.building) throw std::runtime_error(kSearchDuringBuild);
        ++usage_.searches;
    }
    ~SearchLease() {
        std::lock_guard<std::mutex> lock(usage_.mutex);
        --usage_.searches;
    }
    SearchLease(const SearchLease&) = delete;
    SearchLease& operator=(const SearchLease&) = delete;

private:
    Usage& usage_;
};

// Why an update is refused, as a build is, the update named.
inline std::string refused(const char* what, bool during_search) {
    return std::string(what) +
           (during_search ? " called while a search of this index is running; wait for the "
                            "search to return"
                          : " called while a build or an update of this index is running; wait "
                            "for it to return");
}

// Held by whatever rewrites the index: a build, a load into it, and an add, delete or
// compact, which `what` names in a refusal.
class BuildLease {
public:
    explicit BuildLease(Usage& usage, const char* what = "build") : usage_(usage) {
        std::lock_guard<std::mutex> lock(usage_.mutex);
        const bool build = std::string(what) == "build";
        if (usage_.searches > 0)
            throw std::runtime_error(build ? kBuildDuringSearch : refused(what, true));
        if (usage_.building)
            throw std::runtime_error(build ? kBuildDuringBuild : refused(what, false));
        usage_.building = true;
    }
    ~BuildLease() {
        std::lock_guard<std::mutex> lock(usage_.mutex);
        usage_.building = false;
    }
    BuildLease(const BuildLease&) = delete;
    BuildLease& operator=(const BuildLease&) = delete;

private:
    Usage& usage_;
};

}  // namespace tavrin_l2::python
