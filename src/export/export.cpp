#include "export/export.h"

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

Result<std::uint64_t> write_records(Collection& core, BufferedWriter& out) {
    std::uint64_t count = 0;
    std::string line;
    line.reserve(128);
    auto st = core.read_stored([&](const ReadTxn& txn, const VectorStore& vectors) -> Status {
        return for_each_record(txn, [&](const RecordView& record) -> Status {
            if (!is_record_live(record, now_unix_secs())) return {};
            auto vector = vectors.read_slot(record.slot);
            if (!vector) return fail(vector.error());
            record_line(record, *vector, line);
            if (auto written = out.write(line); !written) return written;
            ++count;
            return {};
        });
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
