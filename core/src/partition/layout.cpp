/*
 * Builds the searchable state of a partitioned index from byte rows: a sample gives principal
 * directions and k-means centroids, the rows are encoded on those directions, and the encoding is
 * then regrouped list by list. Both build functions end in the same layout step, one after
 * training and the other with centroids and a basis handed to it. Encoding comes before layout and
 * is in row order; layout assigns the rows, permutes the encoding into slots and fills the state.
 * Timings and distance counts gather in one struct passed along the way.
 */
#include "partition/layout.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "bounds/margin_arith.hpp"
#include "common/parallel.hpp"
#include "partition/assign.hpp"
#include "partition/kmeans.hpp"

namespace tavrin_l2::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Rows the principal directions are found from, at most: more change them little.
constexpr int64_t kCovarianceRows = 16384;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Per-row arrays of `width` values rewritten in slot order.
template <typename T>
StoredArray<T> in_slot_order(const T* by_row, const std::vector<int32_t>& rows, int64_t width) {
    const int64_t n = int64_t(rows.size());
    auto out = StoredArray<T>::allocate(n * width);
    // A scattered read costs a few times its bytes.
    const Slices slices = Slices::for_team(n, width * int64_t(sizeof(T)) * 4);
    // Each slice writes only its own range of output slots, so the threads need no locking; a
    // width of 0 copies nothing.
    parallel_for_each(slices.count, [&](int64_t s) {
        for (int64_t p = slices.begin(s); p < slices.end(s); ++p)
            std::copy_n(by_row + int64_t(rows[size_t(p)]) * width, width,
                        out.mutable_data() + p * width);
    });
    return out;
}

}  // namespace

// The basis stores its directions one after another, so copying a prefix takes the leading ones.
// With stage1_dim 8 and 16 directions kept, the first 8 * dim floats are copied; a basis with too
// few directions leaves zero rows at the end.
std::vector<float> codes_basis_of(const PrincipalBasis& basis, int32_t stage1_dim, int32_t dim) {
    std::vector<float> codes_basis(size_t(std::max(stage1_dim, 0)) * size_t(std::max(dim, 0)),
                                   0.0f);
    std::copy_n(basis.proj.begin(), std::min(basis.proj.size(), codes_basis.size()),
                codes_basis.begin());
    return codes_basis;
}

void build_partition(const kernels::KernelTable& kt, const Config& config, int32_t lists,
                     const PartitionTraining& training, const uint8_t* data, int32_t n,
                     PartitionedIndex::State& state, PartitionBuildTimes& times) {
    const int32_t D = config.dim;
    // The training sample, and its principal directions: the codes are projections on
    // them (they keep far more of a row than random directions do, so a probe's bounds
    // rule out far more of its rows), and the assignments bound with their first few.
    auto t0 = Clock::now();
    // At least `lists` rows are requested because training starts its centroids from the first
    // `lists` of them; the sample is capped at n, so n must not be below `lists`. Being in
    // shuffled order, its prefix serves as a smaller sample for the directions.
    const std::vector<int32_t> sample = seeded_sample(
        n, std::max<int64_t>(int64_t(lists) * training.rows_per_list, lists), config.seed);
    const int32_t R = std::max(config.stage1_dim, 0);
    PrincipalBasis basis = principal_basis(
        data, D, sample.data(), std::min<int64_t>(int64_t(sample.size()), kCovarianceRows),
        std::max(R, kPrincipalDirections));
    times.train = seconds_since(t0);

    t0 = Clock::now();
    // Each row's codes and norms on those directions, with the flat index's encoding.
    Encoding enc = encode_rows_of(kt, config, data, n, nullptr, codes_basis_of(basis, R, D).data());
    times.encode = seconds_since(t0);

    t0 = Clock::now();
    KMeansOptions km;
    km.lists = lists;
    km.seed = config.seed;
    km.iterations = training.iterations;
    km.rows_per_list = training.rows_per_list;
    KMeansResult trained = train_kmeans(kt, data, D, sample, basis, km);
    times.train += seconds_since(t0);
    // Set here, before layout, whose assignment adds its own count to this value.
    times.exact_distances = trained.exact_distances;
    lay_out(kt, config, lists, std::move(enc), std::move(trained.centroids), std::move(basis), data,
            n, state, times);
}

// No training happens here: `steps` goes to the encoder, where build_partition passes null, and
// the timings are dropped.
void build_partition_with(const kernels::KernelTable& kt, const Config& config, int32_t lists,
                          std::vector<uint8_t> centroids, PrincipalBasis basis, const float* steps,
                          const uint8_t* data, int32_t n, PartitionedIndex::State& state) {
    PartitionBuildTimes times;
    const int32_t R = std::max(config.stage1_dim, 0);
    Encoding enc =
        encode_rows_of(kt, config, data, n, steps, codes_basis_of(basis, R, config.dim).data());
    lay_out(kt, config, lists, std::move(enc), std::move(centroids), std::move(basis), data, n,
            state, times);
}

void lay_out(const kernels::KernelTable& kt, const Config& config, int32_t lists, Encoding enc,
             std::vector<uint8_t> centroids, PrincipalBasis basis, const uint8_t* data, int32_t n,
             PartitionedIndex::State& state, PartitionBuildTimes& times) {
    const int32_t D = config.dim;
    auto t0 = Clock::now();
    std::vector<int32_t> list(static_cast<size_t>(n)), dist2(static_cast<size_t>(n));
    {
        const CentroidTable table(kt, centroids.data(), lists, D, basis, kBoundWidth);
        // No shortlist here, unlike in training: the bisector bound in ListBounds holds only if
        // each row sits in the list of its exact nearest centroid.
        assign_nearest(kt, table, data, nullptr, n, list.data(), dist2.data(),
                       &times.exact_distances);
    }
    times.assign = seconds_since(t0);

    t0 = Clock::now();
    // Slots: list after list, each list's rows ascending (a counting sort by list).
    std::vector<int64_t> offsets(size_t(lists) + 1, 0);
    // Counts go one place up so that the running sum yields starts: list sizes 2, 0, 3 give 0, 2,
    // 0, 3, then 0, 2, 2, 5.
    for (int32_t i = 0; i < n; ++i) ++offsets[size_t(list[size_t(i)]) + 1];
    for (int32_t j = 0; j < lists; ++j) offsets[size_t(j) + 1] += offsets[size_t(j)];
    std::vector<int32_t> rows(static_cast<size_t>(n));
    {
        std::vector<int64_t> next(offsets.begin(), offsets.end() - 1);
        for (int32_t i = 0; i < n; ++i) rows[size_t(next[size_t(list[size_t(i)])]++)] = i;
    }
    // -1 marks an empty list, which ListBounds skips; 0 means that its rows equal the centroid.
    std::vector<int32_t> radius2(size_t(lists), -1);
    for (int32_t i = 0; i < n; ++i) {
        int32_t& r = radius2[size_t(list[size_t(i)])];
        r = std::max(r, dist2[size_t(i)]);
    }
    const int64_t R = std::max(config.stage1_dim, 0);
    enc.codes = in_slot_order(enc.codes.data(), rows, R);
    enc.norms = in_slot_order(enc.norms.data(), rows, 1);
    enc.resid_norms = in_slot_order(enc.resid_norms.data(), rows, 1);
    // Bits move with their rows: row 70 in slot 3 goes from word 1, bit 6 to word 0, bit 3.
    // Neighbouring slots share a word, so a parallel loop here would race.
    auto loose = StoredArray<uint64_t>::filled(enc.loose_rows.size(), 0);
    for (int32_t p = 0; p < n; ++p) {
        const int32_t i = rows[size_t(p)];
        if ((enc.loose_rows[size_t(i >> 6)] >> (i & 63)) & 1u)
            loose.mutable_data()[p >> 6] |= uint64_t(1) << (p & 63);
    }
    enc.loose_rows = std::move(loose);

    // The row bytes keep their original order; only the encoding is in slot order, so `rows` is
    // what leads from a slot back to its row.
    state.data = data;
    state.n = n;
    state.dim = D;
    state.lists = lists;
    state.enc = std::move(enc);
    state.rows = StoredArray<int32_t>::of(rows);
    state.offsets = StoredArray<int64_t>::of(offsets);
    state.centroids = StoredArray<uint8_t>::of(centroids);
    state.basis = std::move(basis);
    state.radius2 = StoredArray<int32_t>::of(radius2);
    state.radius = StoredArray<double>::filled(lists, 0.0);
    // Rounded up so that the ball still holds its farthest row; a smaller radius could rule out a
    // list wrongly. Empty lists keep 0 and are told apart by radius2.
    for (int32_t j = 0; j < lists; ++j)
        if (state.radius2[size_t(j)] > 0)
            state.radius.mutable_data()[j] =
                rounded_up(std::sqrt(double(state.radius2[size_t(j)])));
    times.layout = seconds_since(t0);
}

}  // namespace tavrin_l2::detail
