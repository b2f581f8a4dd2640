// The Python class Collection: the method wrappers over the collection core.
#include <limits>

#include "collection/batch_add.h"
#include "collection/compaction.h"
#include "collection/fetch_record.h"
#include "collection/insert.h"
#include "collection/search_collection.h"
#include "collection/sync.h"
#include "collection/upsert_delete.h"
#include "export/export.h"
#include "export/import.h"
#include "python/boundary.h"
#include "python/classes.h"
#include "python/collection_object.h"
#include "python/conversions.h"
#include "python/errors.h"
#include "python/gil_release.h"
#include "python/method_frame.h"
#include "python/py_ref.h"
#include "python/results.h"
#include "search/filter/parse_where.h"

namespace tessello::py {

namespace {

// The CollectionHandle boxed in self, as new_collection_object stored it.
CollectionHandle& handle(PyObject* self) { return unbox<CollectionHandle>(self); }

PyObject* utf8(const std::string& s) {
    // Bytes that are not valid UTF-8 are replaced instead of raising; a null result comes with a
    // Python error set.
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Runs fn without the interpreter lock, holding an extra share of the core so
// it outlives the call whatever other holders do meanwhile. Every method and
// slot whose operation reads or writes a file, or may wait for a lock of the
// core (a batch add holds some of them while it syncs), runs it so; only the
// members that read the core's configuration keep the lock.
// The share is let go before the lock comes back: releasing the last one
// flushes the buffer, which must not hold the interpreter up.
template <class F>
auto without_gil(const CollectionHandle& core, F&& fn) {
    return run_without_gil([&] {
        // Copying the handle takes the extra share; fn receives the Collection itself, not the
        // handle.
        CollectionHandle share = core;
        return fn(*share);
    });
}

// The error of a vector longer than any collection takes, which the
// conversion stopped reading (conversions.h): what the operation says of a
// vector of the wrong length, with the length the sequence has.
PyObject* raise_overlong(const Collection& core, std::uint64_t length) {
    // length is the whole sequence's length, not the count of items the conversion read.
    return raise(PyExc_ValueError, StoreError::dimension_mismatch(core.config.dimensions, length));
}

PyObject* collection_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"vector", "metadata", "id", "ttl"};
    // Of the four parameters, the first two (vector and metadata) are required, as in the add
    // docstring.
    static const Signature sig{"Collection.add()", names, 4, 2};
    PyObject* slots[4];
    if (!match_arguments(sig, args, nargs, kwnames, slots)) return nullptr;
    std::optional<std::string> id;
    std::optional<std::uint64_t> ttl;
    // The cheap type checks on metadata, id and ttl run before the vector and the metadata are
    // converted.
    if (!arg_dict(slots[1], "metadata") || !arg_optional_str(slots[2], "id", id) ||
        !arg_optional_u64(slots[3], "ttl", ttl))
        return nullptr;
    std::vector<float> vector;
    std::uint64_t length = 0;
    if (!extract_vector(slots[0], vector, length)) return nullptr;
    auto metadata = dict_to_json_text(slots[1]);
    if (!metadata) return nullptr;
    // extract_vector stops reading a sequence too long for any collection, leaving length above
    // vector.size(); that call is refused here, after the metadata has converted.
    if (length != vector.size()) return raise_overlong(*handle(self), length);

    auto added = without_gil(handle(self), [&](Collection& core) {
        // The metadata text and the id are moved into the insert; the returned identifier is the
        // one the record was stored under.
        return insert_record(core, vector, std::move(*metadata), std::move(id), ttl);
    });
    if (!added) return raise(PyExc_ValueError, added.error());
    return utf8(*added);
}

PyObject* collection_upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"id", "vector", "metadata", "ttl"};
    // Of the four parameters, id, vector and metadata are required; only ttl may be left out.
    static const Signature sig{"Collection.upsert()", names, 4, 3};
    PyObject* slots[4];
    if (!match_arguments(sig, args, nargs, kwnames, slots)) return nullptr;
    std::string id;
    std::optional<std::uint64_t> ttl;
    if (!arg_str(slots[0], "id", id) || !arg_dict(slots[2], "metadata") || !arg_optional_u64(slots[3], "ttl", ttl))
        return nullptr;
    std::vector<float> vector;
    std::uint64_t length = 0;
    if (!extract_vector(slots[1], vector, length)) return nullptr;
    auto metadata = dict_to_json_text(slots[2]);
    if (!metadata) return nullptr;
    if (length != vector.size()) return raise_overlong(*handle(self), length);

    auto done = without_gil(handle(self), [&](Collection& core) {
        return upsert_record(core, id, vector, std::move(*metadata), ttl);
    });
    if (!done) return raise(PyExc_ValueError, done.error());
    Py_RETURN_NONE;
}

// Calls item(obj) for every item of a sequence argument (not a str), with
// the conversion errors of a list argument named `name`.
template <class F>
bool for_each_item(PyObject* seq, const char* name, F&& item) {
    if (PyUnicode_Check(seq)) {
        // A str is itself a sequence, so it is refused by name before the sequence check would let
        // it through.
        raise_text(PyExc_TypeError, std::string("argument '") + name + "': Can't extract `str` to `Vec`");
        return false;
    }
    if (!PySequence_Check(seq)) {
        raise_text(PyExc_TypeError, std::string("argument '") + name + "': " + cannot_convert(seq, "Sequence"));
        return false;
    }
    // PyIter_Next gives null both at the end and on error; PyErr_Occurred after the loop tells the
    // two apart.
    PyRef iterator(PyObject_GetIter(seq));
    if (!iterator) return false;
    while (PyRef obj = PyRef(PyIter_Next(iterator.get())))
        if (!item(obj.get())) return false;
    return !PyErr_Occurred();
}

// The length of a plain list or tuple, read without running Python code;
// 0 for anything else. Only for reserving room.
std::size_t known_length(PyObject* seq) {
    // Exact checks only, so a subclass gets 0 and nothing is reserved.
    if (PyList_CheckExact(seq)) return static_cast<std::size_t>(PyList_GET_SIZE(seq));
    if (PyTuple_CheckExact(seq)) return static_cast<std::size_t>(PyTuple_GET_SIZE(seq));
    return 0;
}

PyObject* collection_add_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"vectors", "metadatas", "ids", "ttls"};
    static const Signature sig{"Collection.add_batch()", names, 4, 2};
    PyObject* slots[4];
    if (!match_arguments(sig, args, nargs, kwnames, slots)) return nullptr;
    std::vector<PyRef> dicts;
    dicts.reserve(known_length(slots[1]));
    // Each metadata must be a dict; they are kept as references here and converted to text only
    // after the rows are read.
    if (!for_each_item(slots[1], "metadatas", [&](PyObject* item) {
            if (!arg_dict(item, "metadatas")) return false;
            dicts.push_back(PyRef::borrow(item));
            return true;
        }))
        return nullptr;
    BatchInput batch;
    // ids and ttls stay disengaged when left out or None, which differs from an empty list.
    if (slots[2] != nullptr && slots[2] != Py_None) {
        batch.ids.emplace();
        batch.ids->reserve(known_length(slots[2]));
        if (!for_each_item(slots[2], "ids", [&](PyObject* item) {
                std::string id;
                if (!arg_str(item, "ids", id)) return false;
                batch.ids->push_back(std::move(id));
                return true;
            }))
            return nullptr;
    }
    if (slots[3] != nullptr && slots[3] != Py_None) {
        batch.ttls.emplace();
        if (!for_each_item(slots[3], "ttls", [&](PyObject* item) {
                std::optional<std::uint64_t> ttl;
                // Each ttl may itself be None, which gives that row no TTL.
                if (!arg_optional_u64(item, "ttls", ttl)) return false;
                batch.ttls->push_back(ttl);
                return true;
            }))
            return nullptr;
    }
    batch.metadata.reserve(dicts.size());
    // The configuration is read with the interpreter lock held; only the dimension is needed to
    // convert rows.
    const Collection& target = *handle(self);
    // Rows past one more than the metadatas are never read: such a batch is
    // refused for its lengths whatever they hold.
    RowsRead read;
    // read records the length of a row the conversion cut short, so a dimension error can name the
    // sequence's real length below.
    if (!extract_rows(slots[0], target.config.dimensions, dicts.size() + 1, batch.rows, read)) return nullptr;
    for (const PyRef& d : dicts) {
        // A dict that fails to convert raises here, before anything is stored.
        auto text = dict_to_json_text(d.get());
        if (!text) return nullptr;
        batch.metadata.push_back(std::move(*text));
    }
    // No Python object may be let go of without the interpreter lock.
    dicts.clear();

    // The batch is moved into the core call; its rows and texts are not used again.
    auto ids = without_gil(handle(self), [&](Collection& core) { return add_batch_records(core, std::move(batch)); });
    if (!ids) {
        // The first row of the wrong length is the one the batch is refused
        // for; when the conversion cut it short, its length is the sequence's.
        if (ids.error().kind() == StoreError::DimensionMismatch && read.cut_length)
            return raise_overlong(target, *read.cut_length);
        return raise(PyExc_ValueError, ids.error());
    }
    // PyList_SET_ITEM takes each string's reference; if a conversion fails, the PyRef frees the
    // list with the items set so far.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(ids->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < ids->size(); ++i) {
        PyObject* s = utf8((*ids)[i]);
        if (s == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    // Ownership of the list passes to the caller.
    return list.release();
}

PyObject* collection_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"vector", "k", "where_"};
    static const Signature sig{"Collection.search()", names, 3, 2};
    PyObject* slots[3];
    if (!match_arguments(sig, args, nargs, kwnames, slots)) return nullptr;
    std::uint64_t k = 0;
    if (!arg_u64(slots[1], "k", k)) return nullptr;
    // A where_ of None means no filter.
    const bool has_filter = slots[2] != nullptr && slots[2] != Py_None;
    if (has_filter && !arg_dict(slots[2], "where_")) return nullptr;
    std::vector<float> query;
    std::uint64_t length = 0;
    if (!extract_vector(slots[0], query, length)) return nullptr;
    std::optional<std::vector<FilterCondition>> filter;
    if (has_filter) {
        // The filter dict becomes a JsonValue first, which parse_where turns into conditions.
        auto where = dict_to_json_value(slots[2]);
        if (!where) return nullptr;
        filter = parse_where(*where);
    }
    // The overlong-vector check comes after the filter conversion, so a bad filter is reported
    // first.
    if (length != query.size()) return raise_overlong(*handle(self), length);

    auto hits = without_gil(handle(self), [&](Collection& core) {
        // A null pointer tells search_collection to apply no filter.
        return search_collection(core, query, k, filter ? &*filter : nullptr);
    });
    if (!hits) return raise(PyExc_ValueError, hits.error());
    PyRef list(PyList_New(static_cast<Py_ssize_t>(hits->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < hits->size(); ++i) {
        // Each hit is moved into its SearchResult; a null result leaves the partly filled list to
        // be freed by its PyRef.
        PyObject* result = new_search_result(to_search_result(std::move((*hits)[i])));
        if (result == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), result);
    }
    return list.release();
}

PyObject* collection_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"id"};
    static const Signature sig{"Collection.get()", names, 1, 1};
    PyObject* slots[1];
    std::string id;
    if (!match_arguments(sig, args, nargs, kwnames, slots) || !arg_str(slots[0], "id", id)) return nullptr;
    auto hit = without_gil(handle(self), [&](Collection& core) { return fetch_record(core, id); });
    if (!hit) return raise(PyExc_ValueError, hit.error());
    // A lookup that succeeds without finding the identifier returns None, not an error.
    if (!*hit) Py_RETURN_NONE;
    return new_search_result(to_search_result(std::move(**hit)));
}

PyObject* collection_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"id"};
    static const Signature sig{"Collection.delete()", names, 1, 1};
    PyObject* slots[1];
    std::string id;
    if (!match_arguments(sig, args, nargs, kwnames, slots) || !arg_str(slots[0], "id", id)) return nullptr;
    auto removed = without_gil(handle(self), [&](Collection& core) { return delete_record(core, id); });
    if (!removed) return raise(PyExc_ValueError, removed.error());
    // The bool from delete_record tells whether a record was removed.
    return PyBool_FromLong(*removed ? 1 : 0);
}

PyObject* collection_compact(PyObject* self, PyObject*) {
    auto stats = without_gil(handle(self), [](Collection& core) { return compact_collection(core); });
    // Compaction failures raise OSError, while the record methods raise ValueError.
    if (!stats) return raise(PyExc_OSError, stats.error());
    return new_compact_stats(
        CompactStatsValue{stats->expired_removed, stats->tombstones_removed, stats->bytes_freed, stats->duration_ms});
}

PyObject* collection_preload(PyObject* self, PyObject*) {
    // preload gives no result; None is returned.
    without_gil(handle(self), [](Collection& core) { core.preload_vectors(); });
    Py_RETURN_NONE;
}

PyObject* collection_sync(PyObject* self, PyObject*) {
    auto st = without_gil(handle(self), [](Collection& core) { return sync_collection(core); });
    if (!st) return raise(PyExc_OSError, st.error());
    Py_RETURN_NONE;
}

Py_ssize_t collection_length(PyObject* self) {
    auto count = without_gil(handle(self), [](Collection& core) { return collection_len(core); });
    if (!count) return raise_status(PyExc_OSError, count.error());
    // A count larger than Py_ssize_t cannot be a length: OverflowError is set and -1 tells Python
    // the slot failed.
    if (*count > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
        PyErr_SetNone(PyExc_OverflowError);
        return -1;
    }
    return static_cast<Py_ssize_t>(*count);
}

PyObject* collection_repr(PyObject* self) {
    // Only the configuration is read, so repr keeps the interpreter lock.
    const CollectionConfig& c = handle(self)->config;
    return utf8("Collection(name='" + c.name + "', dimensions=" + std::to_string(c.dimensions) + ", metric='" +
                std::string(metric_python_name(c.metric)) + "')");
}

PyObject* get_name(PyObject* self, void*) { return utf8(handle(self)->config.name); }
PyObject* get_metric(PyObject* self, void*) {
    // The name goes through std::string so that c_str gives the NUL-terminated text
    // PyUnicode_FromString needs.
    return PyUnicode_FromString(std::string(metric_python_name(handle(self)->config.metric)).c_str());
}
PyObject* get_dimensions(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(handle(self)->config.dimensions);
}
PyObject* get_vectors_size_bytes(PyObject* self, void*) {
    // The size comes from the core, not the configuration, so it is read without the lock.
    const std::uint64_t size =
        without_gil(handle(self), [](Collection& core) { return core.vectors_size_bytes(); });
    return PyLong_FromUnsignedLongLong(size);
}

// The one `path` argument of a method.
bool path_argument(const char* full_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   std::string& path) {
    static const char* const names[] = {"path"};
    // Not static, unlike the other signatures: full_name differs between the two callers.
    const Signature sig{full_name, names, 1, 1};
    PyObject* slots[1];
    return match_arguments(sig, args, nargs, kwnames, slots) && arg_str(slots[0], "path", path);
}

PyObject* collection_export(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string path;
    if (!path_argument("Collection.export_to_file()", args, nargs, kwnames, path)) return nullptr;
    auto count = without_gil(handle(self), [&](Collection& core) { return export_collection(core, path); });
    // Export failures raise OSError; the result is the number of records exported.
    if (!count) return raise(PyExc_OSError, count.error());
    return PyLong_FromUnsignedLongLong(*count);
}

PyObject* collection_import(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string path;
    if (!path_argument("Collection.import_from_file()", args, nargs, kwnames, path)) return nullptr;
    auto stats = without_gil(handle(self), [&](Collection& core) { return import_collection(core, path); });
    if (!stats) return raise(PyExc_OSError, stats.error());
    // The core's stats are copied field by field into the Python ImportStats value.
    return new_import_stats(ImportStatsValue{stats->imported, stats->skipped, stats->failed, stats->duration_ms});
}

// tp_dealloc. Letting go of the last share of a core flushes its buffer:
// that happens without the interpreter lock, once the object is freed. A
// share that is not the last (the database's cache holds one while the
// collection is not dropped) goes at once.
void collection_dealloc(PyObject* self) {
    // The handle is moved out before the object's memory is freed, so the core outlives
    // dealloc_boxed.
    CollectionHandle core = std::move(handle(self));
    dealloc_boxed<CollectionHandle>(self);
    // Otherwise core goes out of scope with the lock held, which only drops a share.
    if (core.use_count() == 1) run_without_gil([&] { core.reset(); });
}

template <class F>
PyCFunction fastcall(F* fn) {
    // Going through a plain function pointer type lets a fastcall function be stored as a
    // PyCFunction; its flags tell Python its real signature.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Each docstring opens with "name($self, ...)\n--\n\n", the form CPython reads as the method's
// text signature. The METH_NOARGS entries already have the PyCFunction shape and need no cast.
PyMethodDef collection_methods[] = {
    {"add", fastcall(guarded<collection_add, &PyExc_ValueError>), METH_FASTCALL | METH_KEYWORDS,
     "add($self, vector, metadata, id=None, ttl=None)\n--\n\n"
     "Add a vector to the collection.\n\nArgs:\n"
     "    vector: The vector as a NumPy float32 array (fast path) or a list of floats.\n"
     "    metadata: Associated metadata as a dict.\n"
     "    id: Optional custom ID (auto-generated if None).\n"
     "    ttl: Optional time-to-live in seconds.\n\nReturns:\n    The record ID."},
    {"upsert", fastcall(guarded<collection_upsert, &PyExc_ValueError>), METH_FASTCALL | METH_KEYWORDS,
     "upsert($self, id, vector, metadata, ttl=None)\n--\n\n"
     "Insert or update a vector by ID.\n\n"
     "This is idempotent - calling with the same ID will replace the previous vector.\n\nArgs:\n"
     "    id: The record ID.\n"
     "    vector: The vector as a NumPy float32 array (fast path) or a list of floats.\n"
     "    metadata: Associated metadata as a dict.\n"
     "    ttl: Optional time-to-live in seconds."},
    {"add_batch", fastcall(guarded<collection_add_batch, &PyExc_ValueError>), METH_FASTCALL | METH_KEYWORDS,
     "add_batch($self, vectors, metadatas, ids=None, ttls=None)\n--\n\n"
     "Batch add vectors (10-100x faster than looped add).\n\nArgs:\n"
     "    vectors: A 2-D NumPy float32 array [n, dim] (fast path), or a list of vectors\n"
     "        (each a NumPy array or list of floats).\n"
     "    metadatas: List of metadata dicts.\n"
     "    ids: Optional list of custom IDs.\n"
     "    ttls: Optional list of TTLs in seconds.\n\nReturns:\n    List of record IDs."},
    {"search", fastcall(guarded<collection_search, &PyExc_ValueError>), METH_FASTCALL | METH_KEYWORDS,
     "search($self, vector, k, where_=None)\n--\n\n"
     "Search for nearest neighbors.\n\nArgs:\n"
     "    vector: The query vector as a NumPy float32 array (fast path) or a list of floats.\n"
     "    k: Number of results to return.\n"
     "    where_: Optional metadata filter as a dict.\n\nReturns:\n    List of SearchResult objects."},
    {"get", fastcall(guarded<collection_get, &PyExc_ValueError>), METH_FASTCALL | METH_KEYWORDS,
     "get($self, id)\n--\n\n"
     "Get a record by ID.\n\nArgs:\n    id: The record ID.\n\nReturns:\n"
     "    SearchResult if found and not expired, None otherwise."},
    {"delete", fastcall(guarded<collection_delete, &PyExc_ValueError>), METH_FASTCALL | METH_KEYWORDS,
     "delete($self, id)\n--\n\n"
     "Delete a record by ID.\n\nArgs:\n    id: The record ID.\n\nReturns:\n"
     "    True if the record existed and was deleted."},
    {"compact", guarded<collection_compact, &PyExc_OSError>, METH_NOARGS,
     "compact($self)\n--\n\n"
     "Compact the collection (remove expired records, defragment storage).\n\nReturns:\n"
     "    CompactStats with details about what was cleaned up."},
    {"preload", guarded<collection_preload>, METH_NOARGS,
     "preload($self)\n--\n\nPreload vectors into memory for faster search."},
    {"sync", guarded<collection_sync, &PyExc_OSError>, METH_NOARGS, "sync($self)\n--\n\nFlush pending writes to disk."},
    {"export_to_file", fastcall(guarded<collection_export, &PyExc_OSError>), METH_FASTCALL | METH_KEYWORDS,
     "export_to_file($self, path)\n--\n\n"
     "Export the collection to a file.\n\n"
     "Creates an NDJSON file with all records including vectors and metadata.\n\nArgs:\n"
     "    path: Output file path.\n\nReturns:\n    Number of records exported."},
    {"import_from_file", fastcall(guarded<collection_import, &PyExc_OSError>), METH_FASTCALL | METH_KEYWORDS,
     "import_from_file($self, path)\n--\n\n"
     "Import records from a file.\n\n"
     "Reads an NDJSON file and imports all records. The file must have\n"
     "matching dimensions to this collection.\n\nArgs:\n"
     "    path: Input file path.\n\nReturns:\n    ImportStats with details about the import."},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so every attribute is read-only.
PyGetSetDef collection_getset[] = {
    {"vectors_size_bytes", guarded<get_vectors_size_bytes>, nullptr, "Vector storage size in bytes.", nullptr},
    {"dimensions", guarded<get_dimensions>, nullptr, "Collection dimensions.", nullptr},
    {"name", guarded<get_name>, nullptr, "Collection name.", nullptr},
    {"metric", guarded<get_metric>, nullptr, "Distance metric (cosine, dot, l2).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// mp_length makes len() call collection_length, and repr() calls collection_repr.
PyType_Slot collection_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(collection_dealloc)},
    {Py_tp_doc, const_cast<char*>("A collection of vectors with associated metadata.")},
    {Py_tp_methods, collection_methods},
    {Py_tp_getset, collection_getset},
    {Py_mp_length, reinterpret_cast<void*>(guarded<collection_length, &PyExc_OSError>)},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<collection_repr>)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {0, nullptr},
};

}  // namespace

PyType_Spec* collection_spec() {
    // The basic size holds a Boxed<CollectionHandle>. With only the default flags and no
    // Py_TPFLAGS_BASETYPE, Python cannot subclass the type.
    static PyType_Spec spec{"builtins.Collection", static_cast<int>(sizeof(Boxed<CollectionHandle>)), 0,
                            Py_TPFLAGS_DEFAULT, collection_slots};
    return &spec;
}

// The handle is taken by value and moved into the new object, which then holds its own share.
PyObject* new_collection_object(CollectionHandle core) { return box(ClassId::Collection, std::move(core)); }

}  // namespace tessello::py
