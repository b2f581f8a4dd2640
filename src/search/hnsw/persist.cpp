/*
 * Saves an HNSW graph to a file and loads it back. Saving flattens each layer's per-node lists
 * into one offset array and one neighbour array, encodes that image field by field, and appends a
 * CRC-32 of the body, low byte first. Loading reads the whole file, checks the trailer against the
 * body, decodes the image, then checks magic, version and consistency before rebuilding the lists.
 * The rebuild in graph_from_persist indexes its arrays without bounds checks, so it must only ever
 * run on an image that check_consistent has passed.
 */
#include "search/hnsw/persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string_view>

#include "base/buffered_file.h"
#include "base/unique_fd.h"
#include "storage/hnsw_config.h"

namespace tessello {

namespace {

// magic, version, config, node_count, max_level, entry-point tag, then the
// six u64 counts (slots, ids, levels, num_layers, offsets, neighbours).
constexpr std::size_t kFixedBodyBytes = 4 + 2 + kHnswConfigSize + 4 + 1 + 1 + 6 * 8;

// The same function runs on save and on load, so the trailer matches only if every byte of the
// body came back unchanged.
std::uint32_t body_crc(Bytes body) { return static_cast<std::uint32_t>(crc32_z(0L, body.data(), body.size())); }

// Eight lowercase hex digits, zero-padded: 0x1a2b gives "00001a2b".
std::string hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Every failed consistency check becomes a Corruption error carrying this common prefix.
std::unexpected<StoreError> corrupt(const std::string& what) {
    return fail(StoreError::Corruption, "Inconsistent HNSW index: " + what);
}

// ---- decoding ----------------------------------------------------------------

template <class T>
Status read_into(Result<T> value, T& out) {
    // out is written only on success; on an error it keeps its previous value.
    if (!value) return fail(value.error());
    out = std::move(*value);
    return {};
}

// Low byte first, matching how encode_hnsw_body writes the version: bytes 0x34 then 0x12 give
// 0x1234.
Result<std::uint16_t> read_u16(ByteReader& in) {
    auto lo = in.u8();
    if (!lo) return fail(lo.error());
    auto hi = in.u8();
    if (!hi) return fail(hi.error());
    return static_cast<std::uint16_t>(*lo | (*hi << 8));
}

// A u64 count, then the items. The count is untrusted: the reservation is
// bounded by what the remaining bytes can hold (every item takes at least
// min_item_bytes), and each item read consumes input, so a huge count in a
// short body ends at the end of the input instead of allocating.
template <class T, class ReadOne>
Status read_sequence(ByteReader& in, std::size_t min_item_bytes, std::vector<T>& out, ReadOne read_one) {
    auto count = in.u64();
    if (!count) return fail(count.error());
    // For example, a count of 2^40 with 100 bytes left and min_item_bytes 8 reserves only 12
    // items.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, in.remaining() / min_item_bytes)));
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto item = read_one(in);
        if (!item) return fail(item.error());
        out.push_back(std::move(*item));
    }
    return {};
}

// Each value takes exactly 4 bytes, the bound given to read_sequence.
Result<std::vector<std::uint32_t>> read_u32_array(ByteReader& in) {
    std::vector<std::uint32_t> values;
    if (auto st = read_sequence(in, 4, values, [](ByteReader& r) { return r.u32(); }); !st) return fail(st.error());
    return values;
}

// Builds an owned std::string from what the reader returns, so each decoded id can be moved into
// the graph.
Result<std::string> read_string(ByteReader& in) {
    auto s = in.str();
    if (!s) return fail(s.error());
    return std::string(*s);
}

// ---- consistency ---------------------------------------------------------------

// Refuses an image that decodes but is not a graph every operation can walk
// without leaving its arrays.
Status check_consistent(const HnswPersist& p) {
    // The three size checks come first because the level loop and graph_from_persist index the
    // per-node arrays by node number up to n.
    const std::uint64_t n = p.node_count;
    auto count_of = [&](const char* what, std::size_t got) -> Status {
        if (got == n) return {};
        return corrupt(std::to_string(got) + " " + what + " for " + std::to_string(n) + " nodes");
    };
    if (auto st = count_of("node slots", p.node_slots.size()); !st) return st;
    if (auto st = count_of("node ids", p.node_ids.size()); !st) return st;
    if (auto st = count_of("node levels", p.node_levels.size()); !st) return st;
    for (std::uint64_t i = 0; i < n; ++i)
        if (p.node_levels[i] > kMaxHnswLevel)
            return corrupt("node " + std::to_string(i) + " has level " + std::to_string(p.node_levels[i]));
    // graph_from_persist reads layer_offsets[l] and layer_neighbors[l] for every l below
    // num_layers, so both counts must equal it.
    if (p.layer_offsets.size() != p.num_layers || p.layer_neighbors.size() != p.num_layers)
        return corrupt(std::to_string(p.layer_offsets.size()) + " offset arrays and " +
                       std::to_string(p.layer_neighbors.size()) + " neighbour arrays for " +
                       std::to_string(p.num_layers) + " layers");
    for (std::uint64_t l = 0; l < p.num_layers; ++l) {
        const auto& offsets = p.layer_offsets[l];
        const auto& neighbours = p.layer_neighbors[l];
        const std::string layer = "layer " + std::to_string(l);
        // Node i's list is neighbours[offsets[i], offsets[i+1]): with n = 2, offsets {0, 3, 5}
        // give node 0 three links and node 1 two, in a neighbour array of 5.
        if (offsets.size() != n + 1)
            return corrupt(layer + " has " + std::to_string(offsets.size()) + " offsets for " + std::to_string(n) +
                           " nodes");
        if (offsets[0] != 0) return corrupt(layer + " offsets start at " + std::to_string(offsets[0]));
        // A start at 0, no decrease and an end at the array's size together put every node's range
        // inside the neighbour array.
        for (std::uint64_t i = 0; i < n; ++i)
            if (offsets[i + 1] < offsets[i])
                return corrupt(layer + " offsets decrease after node " + std::to_string(i));
        if (offsets[n] != neighbours.size())
            return corrupt(layer + " offsets end at " + std::to_string(offsets[n]) + " but it holds " +
                           std::to_string(neighbours.size()) + " neighbours");
        for (const std::uint32_t v : neighbours)
            if (v >= n) return corrupt(layer + " links to node " + std::to_string(v) + " of " + std::to_string(n));
    }
    // An entry point must exist exactly when there are nodes, as graph_candidates and insert_one
    // treat its presence as "the graph is not empty".
    if (p.entry_point.has_value() != (n > 0))
        return corrupt(p.entry_point ? "an entry point without nodes" : "no entry point for " + std::to_string(n) +
                                                                            " nodes");
    if (p.entry_point && *p.entry_point >= n)
        return corrupt("entry point " + std::to_string(*p.entry_point) + " of " + std::to_string(n) + " nodes");
    // With layers present, max_level must name one of them, since the descent starts at
    // graph.layers[max_level].
    if (p.max_level > kMaxHnswLevel || (p.num_layers > 0 && p.max_level >= p.num_layers))
        return corrupt("max level " + std::to_string(p.max_level) + " with " + std::to_string(p.num_layers) +
                       " layers");
    return {};
}

// Takes the image by value so the ids can be moved out rather than copied.
HnswGraph graph_from_persist(HnswPersist p) {
    HnswGraph g = empty_graph(p.config);
    const std::size_t n = p.node_count;
    g.nodes.reserve(n);
    g.node_slots.assign(p.node_slots.begin(), p.node_slots.begin() + static_cast<std::ptrdiff_t>(n));
    g.slot_to_node.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        g.nodes.push_back(HnswNode{std::move(p.node_ids[i]), p.node_slots[i], p.node_levels[i]});
        g.slot_to_node[p.node_slots[i]] = static_cast<std::uint32_t>(i);  // a repeated slot: the later node
    }
    g.layers.resize(static_cast<std::size_t>(p.num_layers));
    for (std::size_t l = 0; l < g.layers.size(); ++l) {
        const auto& offsets = p.layer_offsets[l];
        const auto& neighbours = p.layer_neighbors[l];
        auto& lists = g.layers[l];
        // Every layer gets a list for every node, including nodes whose level is below the layer,
        // so any node number indexes any layer.
        lists.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            lists[i].assign(neighbours.begin() + offsets[i], neighbours.begin() + offsets[i + 1]);
    }
    g.entry_point = p.entry_point;
    g.max_level = p.max_level;
    return g;
}

// ---- files -------------------------------------------------------------------

Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
    // c_str() would end the name at the NUL and open a different file.
    if (path.native().find('\0') != std::string::npos)
        return fail(StoreError::io_message("file name contained an unexpected NUL byte"));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail_errno(errno);
    // The measured size is only the first guess at how much to read; the loop below copes with the
    // file being shorter or longer.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
    std::vector<std::uint8_t> data;
    // A huge or bogus size becomes an error result here instead of an exception.
    try {
        data.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return fail(StoreError::io_message("memory allocation failed"));
    }
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) {
            // The file may have grown since it was measured: probe for more
            // before growing the buffer.
            std::uint8_t chunk[8192];
            const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail_errno(errno);
            }
            if (n == 0) return data;
            data.insert(data.end(), chunk, chunk + n);
            used = data.size();
            continue;
        }
        // Fills the rest of the measured buffer; EINTR retries the same read, and a zero read ends
        // the loop.
        const ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (n == 0) {  // shorter than measured
            data.resize(used);
            return data;
        }
        used += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Copies the config, max level and entry point, then one entry per node into each per-node array,
// in node order, so that node i's slot, id and level sit at index i.
HnswPersist flatten_graph(const HnswGraph& graph) {
    HnswPersist p;
    p.config = graph.config;
    p.node_count = static_cast<std::uint32_t>(graph.nodes.size());
    p.max_level = graph.max_level;
    p.entry_point = graph.entry_point;
    p.node_slots.reserve(graph.nodes.size());
    p.node_ids.reserve(graph.nodes.size());
    p.node_levels.reserve(graph.nodes.size());
    for (const HnswNode& node : graph.nodes) {
        p.node_slots.push_back(node.slot);
        p.node_ids.push_back(node.id);
        p.node_levels.push_back(node.level);
    }
    p.num_layers = graph.layers.size();
    for (const auto& lists : graph.layers) {
        // Each node appends its list and then the running total: lists [4,7], [], [1] give offsets
        // {0, 2, 2, 3} and neighbours {4, 7, 1}.
        std::vector<std::uint32_t> offsets{0};
        std::vector<std::uint32_t> neighbours;
        offsets.reserve(graph.nodes.size() + 1);
        // One entry per node, whatever the layer holds, so the image always
        // has the shape the loader demands.
        for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
            if (i < lists.size()) neighbours.insert(neighbours.end(), lists[i].begin(), lists[i].end());
            offsets.push_back(static_cast<std::uint32_t>(neighbours.size()));
        }
        p.layer_offsets.push_back(std::move(offsets));
        p.layer_neighbors.push_back(std::move(neighbours));
    }
    return p;
}

// The exact byte count of encode_hnsw_body's output, used to reserve its buffer once: each slot
// takes 8 bytes, each level 1, each id 8 plus its length, and each offset or neighbour array an
// 8-byte count plus 4 bytes per value.
std::size_t hnsw_body_size(const HnswPersist& p) {
    // The entry point's 4 bytes follow its tag only when it exists.
    std::size_t size = kFixedBodyBytes + (p.entry_point ? 4 : 0);
    size += 8 * p.node_slots.size() + p.node_levels.size();
    for (const auto& id : p.node_ids) size += 8 + id.size();
    for (const auto& o : p.layer_offsets) size += 8 + 4 * o.size();
    for (const auto& v : p.layer_neighbors) size += 8 + 4 * v.size();
    return size;
}

// The field order here must match decode_hnsw_body step for step, since nothing in the body marks
// where a field begins.
std::vector<std::uint8_t> encode_hnsw_body(const HnswPersist& p) {
    std::vector<std::uint8_t> out;
    out.reserve(hnsw_body_size(p));
    ByteWriter w(out);
    w.u32(p.magic);
    // The version goes out as two bytes, low first, to be read back by read_u16.
    w.u8(static_cast<std::uint8_t>(p.version));
    w.u8(static_cast<std::uint8_t>(p.version >> 8));
    write_hnsw_config(p.config, w);
    w.u32(p.node_count);
    w.u8(p.max_level);
    w.tag(p.entry_point.has_value());
    if (p.entry_point) w.u32(*p.entry_point);
    w.u64(p.node_slots.size());
    for (const auto s : p.node_slots) w.u64(s);
    w.u64(p.node_ids.size());
    for (const auto& id : p.node_ids) w.str(id);
    w.u64(p.node_levels.size());
    for (const auto level : p.node_levels) w.u8(level);
    // num_layers is written on its own, and each array set again carries its own count;
    // check_consistent refuses an image where these disagree.
    w.u64(p.num_layers);
    // All offset arrays first, then all neighbour arrays, each array prefixed by its length.
    for (const auto* arrays : {&p.layer_offsets, &p.layer_neighbors}) {
        w.u64(arrays->size());
        for (const auto& values : *arrays) {
            w.u64(values.size());
            for (const auto v : values) w.u32(v);
        }
    }
    return out;
}

// Only the layout is checked here: magic, version and consistency are left to load_hnsw_index, so
// a decoded image may still be unusable.
Result<HnswPersist> decode_hnsw_body(Bytes bytes) {
    ByteReader in(bytes);
    HnswPersist p;
    if (auto st = read_into(in.u32(), p.magic); !st) return fail(st.error());
    if (auto st = read_into(read_u16(in), p.version); !st) return fail(st.error());
    if (auto st = read_into(decode_hnsw_config(in), p.config); !st) return fail(st.error());
    if (auto st = read_into(in.u32(), p.node_count); !st) return fail(st.error());
    if (auto st = read_into(in.u8(), p.max_level); !st) return fail(st.error());
    auto has_entry = in.tag();
    if (!has_entry) return fail(has_entry.error());
    if (*has_entry) {
        auto entry = in.u32();
        if (!entry) return fail(entry.error());
        p.entry_point = *entry;
    }
    // Minimum item sizes bound the reservations: 8 per slot, 8 per id and per array for their
    // length prefixes, 1 per level.
    if (auto st = read_sequence(in, 8, p.node_slots, [](ByteReader& r) { return r.u64(); }); !st)
        return fail(st.error());
    if (auto st = read_sequence(in, 8, p.node_ids, read_string); !st) return fail(st.error());
    if (auto st = read_sequence(in, 1, p.node_levels, [](ByteReader& r) { return r.u8(); }); !st)
        return fail(st.error());
    if (auto st = read_into(in.u64(), p.num_layers); !st) return fail(st.error());
    if (auto st = read_sequence(in, 8, p.layer_offsets, read_u32_array); !st) return fail(st.error());
    if (auto st = read_sequence(in, 8, p.layer_neighbors, read_u32_array); !st) return fail(st.error());
    return p;
}

// The trailer holds the CRC of the body only, low byte first; any failed write returns before
// finish() is reached.
Status save_index(const HnswGraph& graph, const std::filesystem::path& path) {
    const std::vector<std::uint8_t> body = encode_hnsw_body(flatten_graph(graph));
    const std::uint32_t crc = body_crc(body);
    const char trailer[4] = {static_cast<char>(crc), static_cast<char>(crc >> 8), static_cast<char>(crc >> 16),
                             static_cast<char>(crc >> 24)};
    auto out = BufferedWriter::create(path.native());
    if (!out) return fail(out.error());
    if (auto st = out->write({reinterpret_cast<const char*>(body.data()), body.size()}); !st) return st;
    if (auto st = out->write({trailer, sizeof trailer}); !st) return st;
    return out->finish();
}

Result<std::unique_ptr<HnswIndex>> load_hnsw_index(const std::filesystem::path& path, Metric metric) {
    auto file = read_whole_file(path);
    if (!file) return fail(file.error());
    const std::vector<std::uint8_t>& data = *file;
    // Anything shorter cannot hold even the 4-byte trailer, and the subtraction below would wrap.
    if (data.size() < 4) return fail(StoreError::Corruption, "HNSW index file too small");
    const Bytes body(data.data(), data.size() - 4);
    // The reverse of save_index: the trailer's four bytes, low first.
    const std::uint32_t stored = static_cast<std::uint32_t>(data[body.size()]) |
                                 static_cast<std::uint32_t>(data[body.size() + 1]) << 8 |
                                 static_cast<std::uint32_t>(data[body.size() + 2]) << 16 |
                                 static_cast<std::uint32_t>(data[body.size() + 3]) << 24;
    const std::uint32_t computed = body_crc(body);
    // The checksum is checked before decoding, so a damaged body is reported as a mismatch rather
    // than as a decoding error.
    if (stored != computed)
        return fail(StoreError::Corruption,
                    "HNSW index checksum mismatch: expected " + hex8(stored) + ", got " + hex8(computed));
    auto persist = decode_hnsw_body(body);
    if (!persist) return fail(persist.error());
    // Magic and version live inside the body, so they can only be checked after decoding.
    if (persist->magic != kHnswMagic)
        return fail(StoreError::Corruption, "Invalid HNSW magic number: " + hex8(persist->magic));
    if (persist->version != kHnswVersion)
        return fail(StoreError::Corruption, "Unsupported HNSW version: " + std::to_string(persist->version) +
                                                " (expected " + std::to_string(kHnswVersion) + ")");
    // This check must pass before graph_from_persist, which trusts every count, offset and link in
    // the image.
    if (auto st = check_consistent(*persist); !st) return fail(st.error());
    return std::make_unique<HnswIndex>(graph_from_persist(std::move(*persist)), metric);
}

}  // namespace tessello
