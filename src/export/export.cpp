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

// The live records of the snapshot, copied out of its transaction (which
// ends before the lines are written): their identifiers and metadata texts
// back to back in one string, the rest beside it. As much memory as the
// exact search's copy of the records takes, not their vectors.
class CopiedRecords {
public:
    void add(const RecordView& r) {
        text_.append(r.id);
        const std::size_t id_end = text_.size();
        text_.append(r.metadata);
        records_.push_back(Copied{r.slot, r.created_at, r.expires_at, id_end, text_.size()});
    }
    std::size_t size() const { return records_.size(); }
    std::uint64_t slot(std::size_t i) const { return records_[i].slot; }
    RecordView record(std::size_t i) const {
        const Copied& c = records_[i];
        const std::size_t id_at = i == 0 ? 0 : records_[i - 1].text_end;
        const std::string_view text(text_);
        return RecordView{text.substr(id_at, c.id_end - id_at), c.slot,
                          text.substr(c.id_end, c.text_end - c.id_end), c.created_at, c.expires_at,
                          RecordState::Active};
    }

private:
    struct Copied {
        std::uint64_t slot, created_at;
        std::optional<std::uint64_t> expires_at;
        std::size_t id_end, text_end;
    };
    std::string text_;
    std::vector<Copied> records_;
};

// The vectors of one chunk of records are copied out of the vector file
// under one short hold, then written: a write that needs the file to itself
// (one that takes a new slot at its end) waits for one chunk's copy at most,
// never for the whole export. A megabyte copies in well under a millisecond.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

// The lines of records [from, to), up to the first whose slot is not in the
// file, then that error.
Status write_chunk(const Collection::StoredSnapshot& snapshot, const CopiedRecords& records, std::size_t from,
                   std::size_t to, std::size_t dims, BufferedWriter& out, std::uint64_t& count) {
    std::vector<float> vectors;
    vectors.reserve((to - from) * dims);
    Status result = snapshot.read([&](const VectorStore& file) -> Status {
        for (std::size_t i = from; i < to; ++i) {
            if (records.slot(i) >= snapshot.slot_count()) return fail(slot_not_allocated(records.slot(i)));
            auto vector = file.read_slot(records.slot(i));
            if (!vector) return fail(vector.error());
            vectors.insert(vectors.end(), vector->begin(), vector->end());
        }
        return {};
    });
    std::string line;
    for (std::size_t i = 0; i < vectors.size() / dims; ++i) {
        record_line(records.record(from + i), std::span(vectors).subspan(i * dims, dims), line);
        if (auto written = out.write(line); !written) return written;
        ++count;
    }
    return result;
}

Result<std::uint64_t> write_records(Collection& core, BufferedWriter& out) {
    const std::size_t dims = core.config.dimensions;
    const std::size_t per_chunk = std::max<std::size_t>(1, kChunkBytes / (dims * sizeof(float)));
    std::uint64_t count = 0;
    auto st = core.read_stored([&](Collection::StoredSnapshot& snapshot) -> Status {
        CopiedRecords records;
        const Status walked = for_each_record(snapshot.txn(), [&](const RecordView& record) -> Status {
            if (is_record_live(record, now_unix_secs())) records.add(record);
            return {};
        });
        snapshot.end_transaction();
        // The records before a value that does not decode are written.
        for (std::size_t from = 0; from < records.size(); from += per_chunk)
            if (auto st = write_chunk(snapshot, records, from, std::min(records.size(), from + per_chunk), dims, out,
                                      count);
                !st)
                return st;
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
