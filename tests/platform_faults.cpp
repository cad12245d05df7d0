// The tests' fault layer: each wrapped operation asks the injected faults
// first and calls the real one (__real_NAME, which the linker points at the
// platform's own) unless a fault takes its place. Every operation the logic
// can see fail is here; tests/CMakeLists.txt lists the same names.
#include "platform_faults.h"

#include <atomic>
#include <sys/stat.h>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// One injected rule, counted down in place. With successes 2 and failures 1, the first two
// matching calls pass, the third fails and later ones pass again; a spent rule stays in the list
// and is skipped.
struct posix_fault {
    posix_operation operation;
    // Empty matches calls on any path; otherwise the caller's spelling must be equal character for
    // character.
    std::string path;
    int successes;
    // Zero means spent. A negative count moves away from zero, so such a rule keeps failing its
    // calls.
    int failures;
};

struct fault_layer {
    std::vector<posix_fault> faults;
    // Negative leaves the real figures alone, since 0 has to stay usable as a full disk.
    int64_t free_space = -1;  // a full disk the tests made
    std::string holder;
    std::string mended;  // the directory platform_directory_mended says yes for
    bool mended_identity_known = false;
    entry_identity mended_identity = {};  // as it was first asked: as the check judged it
    uint32_t cluster_size = 0;
    // Each open output file with the path it was created with, which its
    // writes' faults are named by.
    std::unordered_map<const output_file*, std::string> output_files;
    // Runs before directories are entered as well as before removals.
    void (*before_removal)(const char* exact_path, void* context) = nullptr;
    void* before_removal_context = nullptr;
    void (*before_listing)(const char* exact_path, void* context) = nullptr;
    void* before_listing_context = nullptr;
    // Each open listing with its directory, and whether it was cut short.
    std::unordered_map<const directory_search*, std::string> listings;
    std::unordered_map<const directory_search*, bool> cut_short;
};

// faults_lock covers the fault list and the reset on configuring. The other members are used
// without it, so their wrappers belong on one thread.
fault_layer layer;
// The faults are asked from the payload's decoding threads too: a check
// begun with the dialogue allocates while the tests inject.
std::mutex faults_lock;
// Kept outside the layer, so configuring the platform anew does not forget threads that are still
// to be joined.
std::atomic<int> running_threads{0};

// Whether a fault the tests injected makes this call fail.
bool injected_failure(posix_operation operation, const char* path)
{
    // Held over the whole scan, because finding a rule and counting it down must be one step when
    // several threads ask.
    const std::lock_guard<std::mutex> hold(faults_lock);
    for (posix_fault& fault : layer.faults) {
        if (fault.operation != operation || fault.failures == 0 || (!fault.path.empty() && fault.path != path))
            continue;
        // A pass that is counted here ends the scan, so later rules never see this call. Rules for
        // the same operation therefore run one after another: {successes 1, failures 1} followed
        // by {0, 1} gives pass, fail, fail, pass.
        if (fault.successes > 0) {
            --fault.successes;
            return false;
        }
        --fault.failures;
        return true;
    }
    return false;
}

}  // namespace

// Rules add up in the order of injection, and a null path means any path. Inject after
// configuring, which empties the list. The parameters come as times, successes, while the struct
// holds successes first.
void posix_platform_inject_fault(posix_operation operation, const char* path, int times, int successes)
{
    const std::lock_guard<std::mutex> hold(faults_lock);
    layer.faults.push_back(posix_fault{operation, path ? path : "", successes, times});
}

// Counts threads started and not yet joined; one whose function has already returned still counts
// until its join.
int posix_running_threads()
{
    return running_threads.load();
}

// The cluster size takes effect only together with a free space of zero or more; a negative one
// brings back the real answers for both.
void posix_platform_set_free_space(int64_t free_bytes, uint32_t cluster_size)
{
    layer.free_space = free_bytes;
    layer.cluster_size = cluster_size;
}

// An empty name hands the question back to the platform; null is not allowed, as it is assigned to
// a string.
void posix_platform_set_holder(const char* program)
{
    layer.holder = program;
}

void posix_platform_mend(const char* directory)
{
    layer.mended = directory;
}

// Files created and not yet closed, so a test can see whether a failure path left one open.
int posix_open_output_files()
{
    return static_cast<int>(layer.output_files.size());
}

void posix_platform_before_removal(void (*action)(const char* exact_path, void* context), void* context)
{
    layer.before_removal = action;
    layer.before_removal_context = context;
}

void posix_platform_before_listing(void (*action)(const char* exact_path, void* context), void* context)
{
    layer.before_listing = action;
    layer.before_listing_context = context;
}

// The linker's names: __real_NAME is the platform's NAME, and the logic's
// calls of NAME reach __wrap_NAME.
extern "C" {

// These names have C linkage, which carries no parameter types: a declaration that drifts from the
// platform's own still links, so change both together.
void __real_posix_platform_configure(const char* drives_directory, char current_drive, const char* own_path,
                                     const posix_platform_callbacks& callbacks);
directory_search* __real_platform_find_first(const char* exact_directory, const entry_identity* expected,
                                             directory_entry* entry);
removal_result __real_platform_hold_entry(uint32_t number, const char* exact_path, const entry_identity* identity,
                                          bool directory);
bool __real_platform_entry_holder(const char* exact_path, char* holder, size_t holder_size);
removal_result __real_platform_remove_entry(uint32_t number, const char* exact_path, const entry_identity* identity,
                                            bool directory);
directory_result __real_platform_enter_directory(const char* directory, char* failed, size_t failed_size);
output_file* __real_platform_create_file(const char* path);
size_t __real_platform_write_file(output_file* file, const void* data, size_t size);
bool __real_platform_close_file(output_file* file);
void* __real_platform_allocate(size_t size);
void* __real_platform_reallocate(void* block, size_t size);
platform_thread* __real_platform_start_thread(void (*run)(void* argument), void* argument);
void __real_platform_join_thread(platform_thread* thread);
bool __real_platform_free_space(const char* directory, uint64_t* free_bytes, uint32_t* cluster_size);
bool __real_platform_directory_mended(const char* directory, entry_identity* identity);
bool __real_platform_find_next(directory_search* search, directory_entry* entry);
bool __real_platform_find_failed(directory_search* search);
void __real_platform_find_close(directory_search* search);

void __wrap_posix_platform_configure(const char* drives_directory, char current_drive, const char* own_path,
                                     const posix_platform_callbacks& callbacks)
{
    {
        const std::lock_guard<std::mutex> hold(faults_lock);
        // Drops faults, hooks and overrides left by an earlier test. The lock is released before
        // the real call because the mutex is not recursive, and a wrapped call made under it would
        // block.
        layer = fault_layer{};
    }
    __real_posix_platform_configure(drives_directory, current_drive, own_path, callbacks);
}

directory_search* __wrap_platform_find_first(const char* exact_directory, const entry_identity* expected,
                                             directory_entry* entry)
{
    // Comes before the fault is asked, so the action runs even for a listing that is then made to
    // fail.
    if (layer.before_listing)
        layer.before_listing(exact_directory, layer.before_listing_context);
    if (injected_failure(OPERATION_LIST_DIRECTORY, exact_directory))
        return nullptr;
    directory_search* search = __real_platform_find_first(exact_directory, expected, entry);
    if (search)
        layer.listings[search] = exact_directory;
    return search;
}

bool __wrap_platform_find_next(directory_search* search, directory_entry* entry)
{
    const auto listing = layer.listings.find(search);
    // The first entry came from find_first and is not counted here: a rule with successes 2 lets
    // that entry and two further calls through before the cut.
    if (listing != layer.listings.end() && injected_failure(OPERATION_LIST_CUT_SHORT, listing->second.c_str())) {
        // A false from find_next also means the plain end of a listing; this mark is what lets
        // find_failed tell the two apart.
        layer.cut_short[search] = true;
        return false;
    }
    return __real_platform_find_next(search, entry);
}

bool __wrap_platform_find_failed(directory_search* search)
{
    return layer.cut_short[search] || __real_platform_find_failed(search);
}

void __wrap_platform_find_close(directory_search* search)
{
    // Forgotten before the search is released, since a later search may get the same address and
    // would inherit the cut.
    layer.listings.erase(search);
    layer.cut_short.erase(search);
    __real_platform_find_close(search);
}

removal_result __wrap_platform_hold_entry(uint32_t number, const char* exact_path, const entry_identity* identity,
                                          bool directory)
{
    if (injected_failure(OPERATION_HOLD_ENTRY, exact_path))
        return REMOVAL_FAILED;
    return __real_platform_hold_entry(number, exact_path, identity, directory);
}

bool __wrap_platform_entry_holder(const char* exact_path, char* holder, size_t holder_size)
{
    // A holder that is set answers for every path, cut to the caller's buffer if it is too long.
    if (layer.holder.empty())
        return __real_platform_entry_holder(exact_path, holder, holder_size);
    snprintf(holder, holder_size, "%s", layer.holder.c_str());
    return true;
}

removal_result __wrap_platform_remove_entry(uint32_t number, const char* exact_path, const entry_identity* identity,
                                            bool directory)
{
    // Lets a test change the disk between the caller's last look at the entry and its removal.
    if (layer.before_removal)
        layer.before_removal(exact_path, layer.before_removal_context);
    if (injected_failure(directory ? OPERATION_REMOVE_DIRECTORY : OPERATION_DELETE_FILE, exact_path))
        return REMOVAL_FAILED;
    return __real_platform_remove_entry(number, exact_path, identity, directory);
}

// A directory that entering would make fails as its making would: each
// component on the way is asked, the first that fails is named.
directory_result __wrap_platform_enter_directory(const char* directory, char* failed, size_t failed_size)
{
    if (layer.before_removal)
        layer.before_removal(directory, layer.before_removal_context);
    std::string prefix;
    for (const char* c = directory;; ++c) {
        // For C:\A\B the prefixes asked are C:, C:\A and C:\A\B; a lone leading backslash is not.
        // Each one uses up a success, so an any-path rule with successes 1 fails at C:\A.
        // Components that already exist are asked too, and after a failure none is made, as the
        // real call is skipped.
        if ((*c == '\\' || *c == '/' || *c == '\0') && !prefix.empty() && prefix != "\\" &&
            injected_failure(OPERATION_CREATE_DIRECTORY, prefix.c_str())) {
            snprintf(failed, failed_size, "%s", prefix.c_str());
            return DIRECTORY_NOT_MADE;
        }
        if (*c == '\0')
            break;
        prefix += *c;
    }
    return __real_platform_enter_directory(directory, failed, failed_size);
}

output_file* __wrap_platform_create_file(const char* path)
{
    if (injected_failure(OPERATION_CREATE_FILE, path))
        return nullptr;
    output_file* file = __real_platform_create_file(path);
    if (file)
        layer.output_files[file] = path;
    return file;
}

size_t __wrap_platform_write_file(output_file* file, const void* data, size_t size)
{
    const auto created = layer.output_files.find(file);
    // A failing write is a short one, not an empty one: of 4096 bytes 2048 really reach the file,
    // and the caller has to notice the smaller count.
    if (created != layer.output_files.end() && injected_failure(OPERATION_WRITE_FILE, created->second.c_str()))
        size /= 2;
    return __real_platform_write_file(file, data, size);
}

bool __wrap_platform_close_file(output_file* file)
{
    // Dropped whatever the real close returns, so a close that fails does not count as a file left
    // open.
    layer.output_files.erase(file);
    return __real_platform_close_file(file);
}

platform_thread* __wrap_platform_start_thread(void (*run)(void* argument), void* argument)
{
    platform_thread* thread = __real_platform_start_thread(run, argument);
    // A thread that could not be started has no join to balance the count.
    if (thread)
        ++running_threads;
    return thread;
}

void __wrap_platform_join_thread(platform_thread* thread)
{
    __real_platform_join_thread(thread);
    --running_threads;
}

void* __wrap_platform_allocate(size_t size)
{
    // Allocations have no path, so a rule for them must be injected with an empty or null one.
    // Reallocations draw on the same rules and counts.
    return injected_failure(OPERATION_ALLOCATE, "") ? nullptr : __real_platform_allocate(size);
}

void* __wrap_platform_reallocate(void* block, size_t size)
{
    // On an injected failure the old block is untouched and still the caller's to release.
    return injected_failure(OPERATION_ALLOCATE, "") ? nullptr : __real_platform_reallocate(block, size);
}

bool __wrap_platform_free_space(const char* directory, uint64_t* free_bytes, uint32_t* cluster_size)
{
    // Asked first even when the figures are replaced, so a directory the platform cannot answer
    // for still fails.
    if (!__real_platform_free_space(directory, free_bytes, cluster_size))
        return false;
    if (layer.free_space >= 0) {
        *free_bytes = static_cast<uint64_t>(layer.free_space);
        *cluster_size = layer.cluster_size;
    }
    return true;
}

bool __wrap_platform_directory_mended(const char* directory, entry_identity* identity)
{
    if (layer.mended.empty() || layer.mended != directory)
        return __real_platform_directory_mended(directory, identity);
    char host_path[4096];
    struct stat status;
    // The identity is taken once and repeated afterwards, even if the directory is replaced
    // meanwhile, so a caller comparing identities can notice the swap. A failed lookup is not
    // remembered, and the next call tries again.
    if (!layer.mended_identity_known) {
        if (!posix_host_path(directory, host_path, sizeof host_path) || lstat(host_path, &status) != 0)
            return false;
        layer.mended_identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
        layer.mended_identity_known = true;
    }
    *identity = layer.mended_identity;
    return true;
}

}  // extern "C"
