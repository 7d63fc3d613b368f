#include "partition/probe.hpp"

#include <algorithm>
#include <cmath>

#include "common/pair_order.hpp"
#include "common/row_set.hpp"
#include "partition/certificate.hpp"
#include "search/exact_search.hpp"
#include "search/walk.hpp"

namespace tavrin_l2::detail {
namespace {

// The slots of `lists` (in list order, which is slot order), the allowed rows' only.
std::vector<int32_t> slots_of(const PartitionedIndex::State& s, std::vector<int32_t> lists,
                              const uint8_t* allowed) {
    std::sort(lists.begin(), lists.end());
    int64_t total = 0;
    for (int32_t j : lists) total += s.list_size(j);
    std::vector<int32_t> slots;
    slots.reserve(size_t(total));
    for (int32_t j : lists)
        for (int64_t p = s.offsets[size_t(j)]; p < s.offsets[size_t(j) + 1]; ++p)
            if (!allowed || allowed[s.rows[size_t(p)]]) slots.push_back(int32_t(p));
    return slots;
}

// Whether every list not yet probed is ruled out for an answer of `m` keys wanted.
bool every_other_list_ruled_out(ListBounds& bounds, const PartitionedIndex::State& s,
                                const std::vector<char>& probed,
                                const std::vector<uint64_t>& answer, int32_t m) {
    const double reach =
        int32_t(answer.size()) < m ? INFINITY : bounds.reach(key_value(answer.back()));
    for (int32_t j = 0; j < s.lists; ++j)
        if (!probed[size_t(j)] && bounds.may_hold(j, reach)) return false;
    return true;
}

}  // namespace

ProbeAnswer probe_nearest(const IndexView& view, const PartitionedIndex::State& s,
                          const float* query, int32_t k, int32_t nprobe, const uint8_t* allowed) {
    ProbeAnswer out;
    const DistanceQuery q(query, view.dim);
    ListBounds bounds(view, s, q);
    const std::vector<int32_t> lists = bounds.nearest_lists(std::min(nprobe, s.lists));
    const std::vector<int32_t> slots = slots_of(s, lists, allowed);
    out.lists_probed = int32_t(lists.size());
    out.rows_read = int64_t(slots.size());
    out.keys = exact_keys(view, query, k, RowSet::list(slots));
    std::vector<char> probed(size_t(s.lists), 0);
    for (int32_t j : lists) probed[size_t(j)] = 1;
    out.certified = every_other_list_ruled_out(bounds, s, probed, out.keys, std::max(k, 0));
    return out;
}

ProbeAnswer probe_until_certified(const IndexView& view, const PartitionedIndex::State& s,
                                  const float* query, int32_t k, int32_t max_probes,
                                  int64_t max_rows, const uint8_t* allowed) {
    ProbeAnswer out;
    const int32_t m = std::max(k, 0);
    const DistanceQuery q(query, view.dim);
    ListBounds bounds(view, s, q);
    Walker walker(view, query, WalkMargin{}, m);
    std::vector<char> probed(size_t(s.lists), 0);
    std::vector<int32_t> slots;
    const auto probe = [&](int32_t j) {
        slots.clear();
        for (int64_t p = s.offsets[size_t(j)]; p < s.offsets[size_t(j) + 1]; ++p)
            if (!allowed || allowed[s.rows[size_t(p)]]) slots.push_back(int32_t(p));
        walker.rerank(slots.data(), int64_t(slots.size()));
        probed[size_t(j)] = 1;
        ++out.lists_probed;
        out.rows_read += int64_t(slots.size());
    };
    // The query's own cell first: its answer makes the bounds of the others bite.
    const std::vector<int32_t> first = bounds.nearest_lists(1);
    // Lists that may still hold a row of the answer, in (lower bound, list) order.
    std::vector<int32_t> open;
    std::vector<uint64_t> answer;
    bool started = false;
    for (;;) {
        if (max_probes >= 0 && out.lists_probed >= max_probes) {
            out.stop = ProbeStop::probe_cap;
            break;
        }
        if (max_rows >= 0 && out.rows_read >= max_rows) {
            out.stop = ProbeStop::row_cap;
            break;
        }
        if (!started) {
            started = true;
            if (!first.empty() && m > 0) probe(first[0]);
        }
        answer = walker.answer();
        const double reach =
            int32_t(answer.size()) < m ? INFINITY : bounds.reach(key_value(answer.back()));
        if (open.empty() && out.lists_probed <= 1) {
            // The lists that may hold a row within reach, ordered by their bounds.
            std::vector<uint64_t> order;
            for (int32_t j = 0; j < s.lists; ++j)
                if (!probed[size_t(j)] && bounds.may_hold(j, reach))
                    order.push_back(pair_key(float(bounds.lower_bound(j)), j));
            std::sort(order.begin(), order.end(), std::greater<uint64_t>());
            for (uint64_t key : order) open.push_back(key_index(key));
        } else {
            // The reach only shrinks: lists ruled out stay out.
            open.erase(std::remove_if(open.begin(), open.end(),
                                      [&](int32_t j) { return !bounds.may_hold(j, reach); }),
                       open.end());
        }
        if (open.empty() || m == 0) {
            out.certified = true;
            out.stop = ProbeStop::certified;
            break;
        }
        // The list with the smallest bound is last.
        const int32_t next = open.back();
        open.pop_back();
        probe(next);
    }
    out.keys = walker.answer();
    return out;
}

std::vector<uint64_t> probe_within(const IndexView& view, const PartitionedIndex::State& s,
                                   const float* query, float radius_sq, const uint8_t* allowed) {
    const DistanceQuery q(query, view.dim);
    ListBounds bounds(view, s, q);
    const double reach = bounds.reach(radius_sq);
    std::vector<int32_t> lists;
    for (int32_t j = 0; j < s.lists; ++j)
        if (bounds.may_hold(j, reach)) lists.push_back(j);
    const std::vector<int32_t> slots = slots_of(s, lists, allowed);
    return keys_within(view, query, radius_sq, RowSet::list(slots));
}

}  // namespace tavrin_l2::detail
