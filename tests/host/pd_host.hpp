// A small stand-in for the Pd host: it provides the Pd calls the library
// makes, records what the library asked for, and lets a test create objects,
// write their inlets and call their perform routines on vectors of its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <m_pd.h>

namespace host {

// A method registered with class_addmethod under a selector other than "dsp".
struct MethodInfo {
    std::string selector;
    t_method fn = nullptr;
    std::vector<int> arg_types; // up to the closing 0
};

// What a class_new and the calls after it registered.
struct ClassInfo {
    std::string name;
    t_newmethod constructor = nullptr;
    t_method free_routine = nullptr;
    std::size_t size = 0;
    int flags = 0;
    std::vector<int> arg_types; // as passed to class_new, up to the closing 0
    t_method dsp = nullptr;
    std::vector<int> dsp_arg_types;
    int signalin_onset = -1; // -1: class_domainsignalin never called
    std::vector<MethodInfo> methods;

    // The method registered under this selector; null when there is none.
    const MethodInfo* method(const std::string& selector) const;
};

// Loads the library into the host: calls Quillmoss_setup once per process.
void load_library();

// Lines the library posted, in order.
const std::vector<std::string>& posts();

// Classes in the order they were registered.
const std::vector<ClassInfo>& classes();
const ClassInfo* find_class(const std::string& name);

// Argument types a class_addcreator registered under this name, up to the
// closing 0; null when no creator has that name.
const std::vector<int>* creator_arg_types(const std::string& name);

// Bytes the library holds from getbytes right now.
std::size_t live_bytes();
// Number of getbytes calls that are still to succeed before every further one
// fails; negative means never fail.
void fail_getbytes_after(int successes);

// One object of a class, created through its constructor as the host would.
class Object {
  public:
    // Leaves the object null when the constructor returned null.
    Object(const std::string& class_name, t_float arg = 0);
    ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    bool created() const { return x_ != nullptr; }
    // The class the constructor made the object of; null when not created.
    const ClassInfo* object_class() const { return cls_; }
    template <typename Record> Record* record() const { return reinterpret_cast<Record*>(x_); }

    // Number of float inlets made with floatinlet_new, and outlets.
    std::size_t float_inlets() const;
    std::size_t signal_outlets() const;

    // Sends a float to an inlet: 0 is the main signal inlet (stored in the
    // field the class declared), 1 and on the float inlets left to right.
    void send_float(std::size_t inlet, t_float value);

    // Sends a message without arguments to the left inlet, as a message box
    // holding only the selector would; returns false, as Pd prints "no
    // method for ...", when the class has no method of that name.
    bool send(const std::string& selector);

    // Runs the "dsp" method with signals on these vectors and then the
    // perform routine it added, once, with block length n. The vectors may
    // be the same. Returns false if the perform routine did not return the
    // position just after its arguments.
    bool perform(const t_sample* in, t_sample* out, t_int n);

    // Convenience: processes in[] in blocks of block_len (the last block may
    // be shorter) into separate vectors, or in place when in_place is set.
    std::vector<t_sample> run(const std::vector<t_sample>& in, std::size_t block_len,
                              bool in_place = false);

    // Runs the "dsp" method once on these vectors and returns the perform
    // routine with the argument vector it added, for callers that run many
    // blocks on the same vectors (the benchmarks). Empty if the method did
    // not add exactly one routine.
    struct Perform {
        t_perfroutine routine = nullptr;
        std::vector<t_int> w;
        t_int* operator()() { return routine(w.data()); }
    };
    Perform dsp(const t_sample* in, t_sample* out, t_int n);

  private:
    t_object* x_ = nullptr;
    const ClassInfo* cls_ = nullptr;
};

} // namespace host
