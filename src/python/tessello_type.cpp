// The Python class Tessello: the database object.
#include <memory>
#include <string>

#include "database/database.h"
#include "python/boundary.h"
#include "python/classes.h"
#include "python/collection_object.h"
#include "python/errors.h"
#include "python/gil_release.h"
#include "python/method_frame.h"
#include "python/py_ref.h"
#include "python/results.h"

namespace tessello::py {

namespace {

using DatabaseBox = std::unique_ptr<Database>;

// Dereferences the box without a check: tessello_new only returns an object after constructing the
// box from a successful open, so every live Tessello holds a Database.
Database& db(PyObject* self) { return *unbox<DatabaseBox>(self); }

// Every method but recovery_stats works on the directory's files (the
// registry, the collections' directories and files) and may wait for the
// database object's lock or a collection's: it runs without the interpreter
// lock (python/gil_release.h). The object lives through the call, which holds
// a reference to it.
template <class F>
auto on_database(PyObject* self, F&& fn) {
    // The lambda captures by reference, so `fn` and anything it names stay on this stack frame
    // while the work runs. Its result is handed back unchanged, for the caller to turn into a
    // Python value or exception once the interpreter lock is held again.
    return run_without_gil([&] { return fn(db(self)); });
}

PyObject* tessello_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const names[] = {"path"};
    static const Signature sig{"Tessello.__new__()", names, 1, 1};
    // The constructor takes the classic calling convention; spread it into
    // the fast-call layout the frame matches.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // Positional arguments come first, then the keyword values in the dict's iteration order, so
    // flat[nargs + j] is the value of kwnames[j]. For example, Tessello(path="db") gives nargs 0,
    // flat ["db"] and kwnames ("path",).
    std::vector<PyObject*> flat(args ? &PyTuple_GET_ITEM(args, 0) : nullptr,
                                args ? &PyTuple_GET_ITEM(args, 0) + nargs : nullptr);
    PyRef kwnames;
    // An empty keyword dict is treated like none, which leaves kwnames null as the fast-call
    // layout expects.
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = PyRef(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        if (!kwnames) return nullptr;
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        // PyDict_Next yields borrowed references. Each key gets its own reference because
        // PyTuple_SET_ITEM steals one. Values stay borrowed in flat, which is enough because
        // kwargs outlives this call.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(key));
            flat.push_back(value);
        }
    }
    PyObject* slots[1];
    if (!match_arguments(sig, flat.data(), nargs, kwnames.get(), slots)) return nullptr;
    std::string path;
    // arg_str rejects a non-string path and leaves its exception set, so returning nullptr raises
    // it.
    if (!arg_str(slots[0], "path", path)) return nullptr;

    // `path` is moved into open: it is not read again, and the slow open runs without the
    // interpreter lock.
    auto opened = run_without_gil([&] { return Database::open(std::move(path)); });
    // A failed open becomes OSError carrying the database's own message, and no Python object is
    // allocated.
    if (!opened) return raise(PyExc_OSError, opened.error());
    // Memory comes from the type's allocation slot and is raw where the box lives. The placement
    // new below builds the unique_ptr there, and it takes over the opened Database.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&reinterpret_cast<Boxed<DatabaseBox>*>(self)->value) DatabaseBox(std::move(*opened));
    return self;
}

PyObject* tessello_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"name", "dim", "metric"};
    static const Signature sig{"Tessello.collection()", names, 3, 2};
    PyObject* slots[3];
    if (!match_arguments(sig, args, nargs, kwnames, slots)) return nullptr;
    std::string name;
    std::uint64_t dim = 0;
    std::string metric_text = "cosine";
    // Metric text is read only when given; otherwise metric_text keeps "cosine", which appears
    // only in the error message.
    if (!arg_str(slots[0], "name", name) || !arg_u64(slots[1], "dim", dim)) return nullptr;
    if (slots[2] && !arg_str(slots[2], "metric", metric_text)) return nullptr;

    // Any mix of letter cases matches, by Python's full lower-case mapping.
    std::optional<Metric> metric;
    {
        // With no metric given, the default is built as a Python string, so both cases go through
        // the same lower-casing. PyRef owns the reference either way.
        PyRef given(slots[2] ? Py_NewRef(slots[2]) : PyUnicode_FromString("cosine"));
        if (!given) return nullptr;
        // str.lower() applies Python's case mapping, so "COSINE" and "Dot" become "cosine" and
        // "dot". The argument is already known to be a string from arg_str above.
        PyRef lowered(PyObject_CallMethod(given.get(), "lower", nullptr));
        if (!lowered) return nullptr;
        Py_ssize_t len = 0;
        // If UTF-8 conversion fails, or parse_metric accepts no such name, metric stays empty.
        // PyErr_Clear then drops any pending conversion error so the ValueError below is the one
        // raised.
        if (const char* text = PyUnicode_AsUTF8AndSize(lowered.get(), &len))
            metric = parse_metric(std::string_view(text, static_cast<std::size_t>(len)));
        PyErr_Clear();
    }
    // The message quotes the metric as the caller wrote it, not its lower-cased form.
    if (!metric) return raise_text(PyExc_ValueError, "Invalid metric '" + metric_text + "'. Expected: cosine, dot, l2");
    // Lookup or creation runs without the interpreter lock. Any refusal from the database is
    // reported as ValueError with its message.
    auto core = on_database(self, [&](Database& d) { return d.collection(name, dim, *metric); });
    if (!core) return raise(PyExc_ValueError, core.error());
    return new_collection_object(std::move(*core));
}

// The one `name` argument of a method.
bool name_argument(const char* full_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   std::string& name) {
    // The names table is static, but the Signature is built per call because each caller passes
    // its own method name for error messages.
    static const char* const names[] = {"name"};
    const Signature sig{full_name, names, 1, 1};
    PyObject* slots[1];
    return match_arguments(sig, args, nargs, kwnames, slots) && arg_str(slots[0], "name", name);
}

PyObject* tessello_get_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string name;
    if (!name_argument("Tessello.get_collection()", args, nargs, kwnames, name)) return nullptr;
    auto core = on_database(self, [&](Database& d) { return d.get_collection(name); });
    // A missing or unreadable collection surfaces as KeyError, as the method's docstring promises.
    if (!core) return raise(PyExc_KeyError, core.error());
    return new_collection_object(std::move(*core));
}

// Builds a new list from the names. Each name is decoded with "replace", so bytes that are not
// valid UTF-8 become U+FFFD instead of raising. If a decode fails, PyRef drops the partly filled
// list; its unset items are still null.
PyObject* names_list(const std::vector<std::string>& names) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* s = PyUnicode_DecodeUTF8(names[i].data(), static_cast<Py_ssize_t>(names[i].size()), "replace");
        if (s == nullptr) return nullptr;
        // PyList_SET_ITEM steals `s`, so no decref follows.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    // Ownership of the list passes to the caller.
    return list.release();
}

PyObject* tessello_collections(PyObject* self, PyObject*) {
    auto names = on_database(self, [](Database& d) { return d.collections(); });
    if (!names) return raise(PyExc_OSError, names.error());
    return names_list(*names);
}

PyObject* tessello_drop_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::string name;
    if (!name_argument("Tessello.drop_collection()", args, nargs, kwnames, name)) return nullptr;
    auto st = on_database(self, [&](Database& d) { return d.drop_collection(name); });
    if (!st) return raise(PyExc_OSError, st.error());
    Py_RETURN_NONE;
}

PyObject* tessello_sync(PyObject* self, PyObject*) {
    auto st = on_database(self, [](Database& d) { return d.sync(); });
    if (!st) return raise(PyExc_OSError, st.error());
    Py_RETURN_NONE;
}

// Reads three counters already held on the Database with the interpreter lock held. No file is
// touched, so this method alone skips on_database.
PyObject* tessello_recovery_stats(PyObject* self, PyObject*) {
    const Database& d = db(self);
    return new_recovery_stats(RecoveryStatsValue{d.promoted, d.rolled_back, d.tombstones});
}

// repr never raises for a storage failure: if the names cannot be listed it falls back to
// "Tessello()" without a count.
PyObject* tessello_repr(PyObject* self) {
    auto names = on_database(self, [](Database& d) { return d.collections(); });
    if (!names) return PyUnicode_FromString("Tessello()");
    return PyUnicode_FromFormat("Tessello(collections=%zu)", names->size());
}

// tp_dealloc. Closing the registry and letting go of the cache's shares
// (each last share flushes its collection's buffer) happen without the
// interpreter lock, once the object is freed.
void tessello_dealloc(PyObject* self) {
    // The box is moved out first, so the Database outlives the object's memory. dealloc_boxed can
    // then free that memory while the potentially slow teardown runs afterwards without the
    // interpreter lock.
    DatabaseBox database = std::move(unbox<DatabaseBox>(self));
    dealloc_boxed<DatabaseBox>(self);
    if (database) run_without_gil([&] { database.reset(); });
}

// Fast-call entries are stored as PyCFunction, and Python calls them with (self, args, nargs,
// kwnames) because of METH_FASTCALL | METH_KEYWORDS. Each docstring opens with
// "name(...)\n--\n\n", which Python turns into the method's __text_signature__.
PyMethodDef tessello_methods[] = {
    {"collection", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<tessello_collection, &PyExc_ValueError>)),
     METH_FASTCALL | METH_KEYWORDS,
     "collection($self, name, dim, metric=\"cosine\")\n--\n\n"
     "Get or create a collection.\n\nArgs:\n    name: Collection name.\n    dim: Vector dimensions.\n"
     "    metric: Distance metric (\"cosine\", \"dot\", or \"l2\").\n\nReturns:\n    The Collection object."},
    {"get_collection", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<tessello_get_collection, &PyExc_KeyError>)),
     METH_FASTCALL | METH_KEYWORDS,
     "get_collection($self, name)\n--\n\n"
     "Get an existing collection.\n\nArgs:\n    name: Collection name.\n\nReturns:\n    The Collection object."
     "\n\nRaises:\n    KeyError: If collection does not exist."},
    {"collections", guarded<tessello_collections, &PyExc_OSError>, METH_NOARGS,
     "collections($self)\n--\n\nList all collection names.\n\nReturns:\n    List of collection names."},
    {"drop_collection", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<tessello_drop_collection, &PyExc_OSError>)),
     METH_FASTCALL | METH_KEYWORDS,
     "drop_collection($self, name)\n--\n\nDelete a collection and all its data.\n\nArgs:\n    name: Collection name."},
    {"sync", guarded<tessello_sync, &PyExc_OSError>, METH_NOARGS, "sync($self)\n--\n\nFlush all pending writes to disk."},
    {"recovery_stats", guarded<tessello_recovery_stats>, METH_NOARGS,
     "recovery_stats($self)\n--\n\nGet recovery statistics from database open.\n\nReturns:\n"
     "    RecoveryStats with details about crash recovery."},
    {nullptr, nullptr, 0, nullptr},
};

// Py_TPFLAGS_DEFAULT alone leaves out Py_TPFLAGS_BASETYPE, so Tessello cannot be subclassed from
// Python.
PyType_Slot tessello_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(tessello_dealloc)},
    {Py_tp_doc, const_cast<char*>("Tessello(path)\n--\n\nTessello vector database.\n\n"
                                  "A lightweight, serverless, single-file vector database for AI agent memory.")},
    {Py_tp_methods, tessello_methods},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<tessello_repr>)},
    {Py_tp_new, reinterpret_cast<void*>(guarded<tessello_new, &PyExc_OSError>)},
    {0, nullptr},
};

}  // namespace

PyType_Spec* tessello_spec() {
    // The basic size is exactly one Boxed<DatabaseBox>. The part of the name before the last dot,
    // "builtins", becomes the type's __module__.
    static PyType_Spec spec{"builtins.Tessello", static_cast<int>(sizeof(Boxed<DatabaseBox>)), 0,
                            Py_TPFLAGS_DEFAULT, tessello_slots};
    return &spec;
}

}  // namespace tessello::py
