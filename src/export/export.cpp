#include "export/export.h"

#include <algorithm>

#include "base/buffered_file.h"
#include "collection/flush.h"
#include "collection/sync.h"
#include "json/json_writer.h"
#include "search/search_hit.h"
#include "storage/records_table.h"

namespace tessello {

namespace {

std::string header_line(const Collection& core, std::uint64_t record_count) {
    std::string line;
    JsonWriter out(line);
    out.begin_object();
    out.key("version");
    out.unsigned_int(1);
    out.key("collection");
    out.string(core.config.name);
    out.key("dimensions");
    out.unsigned_int(core.config.dimensions);
    out.key("metric");
    out.string(metric_python_name(core.config.metric));
    out.key("record_count");
    out.unsigned_int(record_count);
    out.key("exported_at");
    out.unsigned_int(now_unix_secs());
    out.end_object();
    line += '\n';
    return line;
}

void record_line(const RecordView& r, std::span<const float> vector, std::string& line) {
    line.clear();
    JsonWriter out(line);
    out.begin_object();
    out.key("id");
    out.string(r.id);
    out.key("vector");
    out.begin_array();
    for (const float x : vector) out.float32(x);
    out.end_array();
    out.key("metadata");
    out.value(metadata_value(r.metadata));
    out.key("created_at");
    out.unsigned_int(r.created_at);
    if (r.expires_at) {
        const std::uint64_t now = now_unix_secs();
        out.key("ttl");
        out.unsigned_int(*r.expires_at > now ? *r.expires_at - now : 0);
    }
    out.end_object();
    line += '\n';
}

// The vectors of one chunk of records are copied out of the vector file
// under one short hold, then written: a write that needs the file to itself
// (one that takes a new slot at its end) waits for one chunk's copy at most,
// never for the whole export. A megabyte copies in well under a millisecond.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

Result<std::uint64_t> write_records(Collection& core, BufferedWriter& out) {
    const std::size_t dims = core.config.dimensions;
    const std::size_t per_chunk = std::max<std::size_t>(1, kChunkBytes / (dims * sizeof(float)));
    std::vector<RecordView> chunk;
    std::vector<std::uint64_t> slots;
    std::vector<float> vectors;
    std::uint64_t count = 0;
    std::string line;
    line.reserve(128);
    auto st = core.read_stored([&](const ReadTxn& txn, const Collection::SnapshotVectors& stored) -> Status {
        // The lines of the chunk's records, up to the first whose slot is
        // not in the file, then that error.
        const auto write_chunk = [&]() -> Status {
            vectors.clear();
            Status result = stored.read([&](const VectorStore& file) -> Status {
                for (std::uint64_t slot : slots) {
                    auto vector = file.read_slot(slot);
                    if (!vector) return fail(vector.error());
                    vectors.insert(vectors.end(), vector->begin(), vector->end());
                }
                return {};
            });
            for (std::size_t i = 0; i < vectors.size() / dims; ++i) {
                record_line(chunk[i], std::span(vectors).subspan(i * dims, dims), line);
                if (auto written = out.write(line); !written) {
                    result = written;
                    break;
                }
                ++count;
            }
            chunk.clear();
            slots.clear();
            return result;
        };
        auto walked = for_each_record(txn, [&](const RecordView& record) -> Status {
            if (!is_record_live(record, now_unix_secs())) return {};
            chunk.push_back(record);
            slots.push_back(record.slot);
            return chunk.size() < per_chunk ? Status{} : write_chunk();
        });
        // The records before a value that does not decode are written.
        if (auto written = write_chunk(); !written) return written;
        return walked;
    });
    if (!st) return fail(st.error());
    return count;
}

}  // namespace

Result<std::uint64_t> export_collection(Collection& core, std::string_view path) {
    if (auto st = flush_pending(core); !st) return fail(st.error());
    auto record_count = collection_len(core);
    if (!record_count) return fail(record_count.error());
    auto out = BufferedWriter::create(path);
    if (!out) return fail(out.error());
    auto count = [&]() -> Result<std::uint64_t> {
        if (auto st = out->write(header_line(core, *record_count)); !st) return fail(st.error());
        return write_records(core, *out);
    }();
    if (!count) {
        // An earlier file at the path stays whole; a file written in place
        // keeps the lines completed before the failure.
        out->abandon();
        return count;
    }
    if (auto st = out->finish(); !st) return fail(st.error());
    return count;
}

}  // namespace tessello
