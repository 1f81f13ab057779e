// The per-frame metadata library: fixed layouts, registration, add and copy rules, and refusals.
#include <gst/check/gstcheck.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gstnorvameta.h"
#include "mc/mc_stats.h"

// The plug-in hands the ISP's histogram statistics straight to the library.
static_assert(sizeof(MC_STATS_HIS) == sizeof(GstNorvaHistogram), "histogram record size");
// Equal sizes alone would miss a moved region table. With this offset equal too, the 64 global
// bins and the region bins start at the same places in both structs.
static_assert(offsetof(MC_STATS_HIS, regionHistograms) == offsetof(GstNorvaHistogram, regionHistograms),
              "histogram record layout");
// The GstMeta header takes 16 bytes on a 64-bit platform. The 4-byte float follows it, and padding
// to the header's 8-byte alignment brings the record to 24.
static_assert(sizeof(GstNorvaCurrentBrightnessMeta) == 24 && offsetof(GstNorvaCurrentBrightnessMeta, brightness) == 16,
              "brightness record");
// 16 header bytes, 64 global bins of 4 bytes (256) and 7 x 7 x 16 region bins of 4 bytes (3136)
// add up to 3408.
static_assert(sizeof(GstNorvaBrightnessHistMeta) == 3408 && offsetof(GstNorvaBrightnessHistMeta, hist) == 16,
              "histogram record");
static_assert(sizeof(GstFocusValueMeta) == 24 && offsetof(GstFocusValueMeta, value) == 16, "focus record");
static_assert(sizeof(GstIrisCorrectionMeta) == 24 && offsetof(GstIrisCorrectionMeta, correction) == 16, "iris record");
// Both field offsets are pinned, as the size would stay 32 if the two fields changed places.
static_assert(sizeof(GstNorvaExposureMeta) == 32 && offsetof(GstNorvaExposureMeta, exposure) == 16 &&
                  offsetof(GstNorvaExposureMeta, gain) == 24,
              "exposure record");

namespace {

// One row per record type, so that the tests can loop over the kinds. The function pointers hide
// the concrete types behind GstMeta, which works because each record begins with that header.
struct MetaKind {
    const char *api_name;
    const char *impl_name;
    const char *add_name;
    GType (*api_type)();
    const GstMetaInfo *(*info)();
    GstMeta *(*add)(GstBuffer *);
    double (*value)(const GstMeta *); // the stored value, or the first global bin of the histogram
    // Has to match the constant inside the row's add function. It is compared with ==, so choose
    // values that float and double hold exactly, such as 42.25.
    double expected;
    // Decides two checks: whether the registration has a transform function, and whether
    // gst_buffer_copy carries the record over.
    bool follows_copy;
};

// Gives each bin its own value, so that a bin read from a wrong place shows. Global bins run from
// 1000 to 1063 and region bins from 100000 to 100783; region [1][2][3] holds 100000 + (1 * 7 + 2)
// * 16 + 3 = 100147.
MC_STATS_HIS make_histogram() {
    MC_STATS_HIS h;
    for (unsigned i = 0; i < 64; ++i)
        h.globalHistogram[i] = 1000u + i;
    for (unsigned r = 0; r < 7; ++r)
        for (unsigned c = 0; c < 7; ++c)
            for (unsigned b = 0; b < 16; ++b)
                h.regionHistograms[r][c][b] = 100000u + (r * 7 + c) * 16 + b;
    return h;
}

// At namespace scope because the lambda in the table below may not capture: a lambda with captures
// does not convert to a plain function pointer.
const MC_STATS_HIS kHistogram = make_histogram();

// The order of the rows matters: registrations_have_the_published_names looks up sizes by index.
const MetaKind kKinds[] = {
    {"GstNorvaCurrentBrightnessMetaAPI", "GstNorvaCurrentBrightnessMeta", "gst_buffer_add_current_brightness_meta",
     gst_norva_current_brightness_meta_api_get_type, gst_norva_current_brightness_meta_get_info,
     [](GstBuffer *b) { return reinterpret_cast<GstMeta *>(gst_buffer_add_current_brightness_meta(b, -0.5f)); },
     [](const GstMeta *m) { return double(reinterpret_cast<const GstNorvaCurrentBrightnessMeta *>(m)->brightness); },
     -0.5, false},
    {"GstNorvaBrightnessHistMetaAPI", "GstNorvaBrightnessHistMeta", "gst_buffer_add_brightness_hist_meta",
     gst_norva_brightness_hist_meta_api_get_type, gst_norva_brightness_hist_meta_get_info,
     [](GstBuffer *b) { return reinterpret_cast<GstMeta *>(gst_buffer_add_brightness_hist_meta(b, &kHistogram)); },
     [](const GstMeta *m) {
         return double(reinterpret_cast<const GstNorvaBrightnessHistMeta *>(m)->hist.globalHistogram[0]);
     },
     1000.0, false},
    {"GstFocusValueMetaAPI", "GstFocusValueMeta", "gst_buffer_add_focus_value_meta", gst_focus_value_meta_api_get_type,
     gst_focus_value_meta_get_info,
     [](GstBuffer *b) { return reinterpret_cast<GstMeta *>(gst_buffer_add_focus_value_meta(b, 42.25f)); },
     [](const GstMeta *m) { return double(reinterpret_cast<const GstFocusValueMeta *>(m)->value); }, 42.25, true},
    {"GstIrisCorrectionMetaAPI", "GstIrisCorrectionMeta", "gst_buffer_add_iris_correction_meta",
     gst_iris_correction_meta_api_get_type, gst_iris_correction_meta_get_info,
     [](GstBuffer *b) { return reinterpret_cast<GstMeta *>(gst_buffer_add_iris_correction_meta(b, -3.5)); },
     [](const GstMeta *m) { return reinterpret_cast<const GstIrisCorrectionMeta *>(m)->correction; }, -3.5, true},
    // Exposure and gain in one value: ten times the exposure plus the gain.
    {"GstNorvaExposureMetaAPI", "GstNorvaExposureMeta", "gst_buffer_add_norva_exposure_meta",
     gst_norva_exposure_meta_api_get_type, gst_norva_exposure_meta_get_info,
     [](GstBuffer *b) { return reinterpret_cast<GstMeta *>(gst_buffer_add_norva_exposure_meta(b, 358300, 2.5)); },
     [](const GstMeta *m) {
         const auto *e = reinterpret_cast<const GstNorvaExposureMeta *>(m);
         // 358300 * 10 + 2.5 gives 3583002.5, so a wrong value in either field changes the result.
         return double(e->exposure) * 10.0 + e->gain;
     },
     3583002.5, true},
};

// Collects the critical messages GLib prints, leaving them to GstCheck's handler as well.
std::vector<std::string> g_criticals;
// Appends without a lock, which is enough while the test that installs it makes its failing calls
// on its own thread.
gboolean remember_critical(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    g_criticals.emplace_back(message);
    return FALSE;
}

// Matches part of a message. Clear g_criticals before the call under test, or a message from an
// earlier call could satisfy the search.
bool has_critical(const std::string &text) {
    for (const auto &m : g_criticals)
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace

GST_START_TEST(registrations_have_the_published_names) {
    for (const MetaKind &k : kKinds) {
        GType api = k.api_type();
        fail_unless(api != 0);
        fail_unless_equals_string(g_type_name(api), k.api_name);
        // A second call has to return the type already registered, not register again.
        fail_unless(k.api_type() == api);
        const gchar *const *tags = gst_meta_api_type_get_tags(api);
        // A null list and an empty one both mean no tags. GstBaseTransform by default carries over
        // metas whose API has no tags, so a tag added here would change what passes through such
        // elements.
        fail_unless(tags == nullptr || tags[0] == nullptr, "%s has tags", k.api_name);
        fail_unless(!gst_meta_api_type_has_tag(api, g_quark_from_string("size")));

        const GstMetaInfo *info = k.info();
        fail_unless(info != nullptr && info == k.info());
        fail_unless(info->api == api);
        fail_unless_equals_string(g_type_name(info->type), k.impl_name);
        fail_unless(gst_meta_get_info(k.impl_name) == info);
        // No free function: removing a record runs no cleanup of its own, so a field that owned
        // memory would need one.
        fail_unless(info->free_func == nullptr);
        fail_unless((info->transform_func != nullptr) == k.follows_copy, "%s transform", k.impl_name);
    }
    // These are the sizes GStreamer was given at registration; they must agree with the static
    // assertions at the top.
    fail_unless_equals_int(kKinds[0].info()->size, 24);
    fail_unless_equals_int(kKinds[1].info()->size, 3408);
    fail_unless_equals_int(kKinds[2].info()->size, 24);
    fail_unless_equals_int(kKinds[3].info()->size, 24);
    fail_unless_equals_int(kKinds[4].info()->size, 32);
}
GST_END_TEST;

GST_START_TEST(concurrent_first_registration_gives_one_type) {
    // Each test runs in a fresh process, so these are the first calls.
    for (const MetaKind &k : kKinds) {
        // New for each kind, so that the two threads meet again before each pair of first calls.
        std::atomic<int> ready{0};
        GType seen[2] = {0, 0};
        const GstMetaInfo *infos[2] = {nullptr, nullptr};
        auto run = [&](int i) {
            ready.fetch_add(1);
            // Spins instead of sleeping, so that both threads leave the loop almost together and
            // their registrations overlap as far as possible.
            while (ready.load() < 2) {
            }
            seen[i] = k.api_type();
            infos[i] = k.info();
        };
        std::thread a(run, 0), b(run, 1);
        // Each thread writes its own array slot, and the joins make those writes visible here, so
        // the arrays need no lock.
        a.join();
        b.join();
        fail_unless(seen[0] != 0 && seen[0] == seen[1], "%s registered twice", k.api_name);
        fail_unless(infos[0] != nullptr && infos[0] == infos[1]);
        // The name must lead to the type both threads got.
        fail_unless(g_type_from_name(k.api_name) == seen[0]);
    }
}
GST_END_TEST;

GST_START_TEST(records_store_and_read_back) {
    for (const MetaKind &k : kKinds) {
        GstBuffer *buffer = gst_buffer_new();
        GstMeta *added = k.add(buffer);
        fail_unless(added != nullptr);
        GstMeta *found = gst_buffer_get_meta(buffer, k.api_type());
        // The same pointer shows that the add function returns the record stored on the buffer, so
        // a caller may go on to fill it in place.
        fail_unless(found == added);
        fail_unless(found->info == k.info());
        fail_unless(k.value(found) == k.expected, "%s value", k.impl_name);
        gst_buffer_unref(buffer);
    }
}
GST_END_TEST;

GST_START_TEST(histogram_bins_sit_at_the_published_offsets) {
    GstBuffer *buffer = gst_buffer_new();
    GstNorvaBrightnessHistMeta *meta = gst_buffer_add_brightness_hist_meta(buffer, &kHistogram);
    fail_unless(meta != nullptr);
    // Reads raw bytes instead of struct fields, as a reader that knows just the published offsets
    // would.
    const guint8 *bytes = reinterpret_cast<const guint8 *>(meta);
    for (unsigned i = 0; i < 64; ++i) {
        guint32 v;
        std::memcpy(&v, bytes + 16 + i * 4, 4);
        fail_unless_equals_int(v, 1000u + i);
    }
    for (unsigned r = 0; r < 7; ++r)
        for (unsigned c = 0; c < 7; ++c)
            for (unsigned b = 0; b < 16; ++b) {
                guint32 v;
                // Skips the 16-byte header and the 256 bytes of global bins. Bin (1, 2, 3) has
                // index 147 and so sits at byte 272 + 588 = 860, where 100147 is expected.
                std::memcpy(&v, bytes + 16 + 256 + ((r * 7 + c) * 16 + b) * 4, 4);
                fail_unless(v == 100000u + (r * 7 + c) * 16 + b, "bin (%u, %u, %u) reads %u", r, c, b, v);
            }
    gst_buffer_unref(buffer);
}
GST_END_TEST;

GST_START_TEST(a_fresh_record_is_zero) {
    GstBuffer *buffer = gst_buffer_new();
    // Goes past the typed add function, which would fill in the values: with null parameters the
    // record holds what its init function left.
    GstNorvaBrightnessHistMeta *hist = reinterpret_cast<GstNorvaBrightnessHistMeta *>(
        gst_buffer_add_meta(buffer, gst_norva_brightness_hist_meta_get_info(), nullptr));
    GstNorvaHistogram zero;
    std::memset(&zero, 0, sizeof zero);
    fail_unless(std::memcmp(&hist->hist, &zero, sizeof zero) == 0);
    GstIrisCorrectionMeta *iris = reinterpret_cast<GstIrisCorrectionMeta *>(
        gst_buffer_add_meta(buffer, gst_iris_correction_meta_get_info(), nullptr));
    fail_unless(iris->correction == 0.0);
    // No exposure known: none, at unity gain.
    GstNorvaExposureMeta *exposure = reinterpret_cast<GstNorvaExposureMeta *>(
        gst_buffer_add_meta(buffer, gst_norva_exposure_meta_get_info(), nullptr));
    fail_unless(exposure->exposure == 0 && exposure->gain == 1.0);
    gst_buffer_unref(buffer);
}
GST_END_TEST;

// What the iris record keeps of a correction: the value given, but no correction, however signed, reads as 0.
GST_START_TEST(iris_correction_reads_as_given_and_none_as_zero) {
    const struct { double given, stored; } cases[] = {{-0.0, 0.0}, {0.0, 0.0}, {-3.5, -3.5}, {6.0, 6.0}};
    for (const auto &c : cases) {
        GstBuffer *buffer = gst_buffer_new();
        const GstIrisCorrectionMeta *iris = gst_buffer_add_iris_correction_meta(buffer, c.given);
        fail_unless(iris != nullptr);
        // -0.0 == 0.0 is true, so the value comparison alone would accept a stored negative zero.
        // Comparing the sign bits catches it, while -3.5 must keep its sign.
        fail_unless(iris->correction == c.stored && !std::signbit(iris->correction) == !std::signbit(c.stored),
                    "%g stored as %g", c.given, iris->correction);
        gst_buffer_unref(buffer);
    }
}
GST_END_TEST;

GST_START_TEST(copy_keeps_focus_iris_and_exposure_only) {
    GstBuffer *buffer = gst_buffer_new();
    for (const MetaKind &k : kKinds)
        fail_unless(k.add(buffer) != nullptr);
    // The copy calls each record's transform function and passes over records that have none,
    // which is how brightness and histogram stay behind.
    GstBuffer *copy = gst_buffer_copy(buffer);
    for (const MetaKind &k : kKinds) {
        GstMeta *m = gst_buffer_get_meta(copy, k.api_type());
        fail_unless((m != nullptr) == k.follows_copy, "%s on the copy", k.impl_name);
        if (m) {
            fail_unless(k.value(m) == k.expected);
            // Exactly one, so the transform has not added its record twice.
            fail_unless_equals_int(gst_buffer_get_n_meta(copy, k.api_type()), 1);
        }
    }
    gst_buffer_unref(copy);
    gst_buffer_unref(buffer);
}
GST_END_TEST;

GST_START_TEST(the_first_of_two_records_is_found) {
    GstBuffer *buffer = gst_buffer_new();
    GstFocusValueMeta *first = gst_buffer_add_focus_value_meta(buffer, 1.0f);
    // GStreamer allows several records of one API on a buffer, so a second add neither replaces
    // nor updates the first.
    fail_unless(gst_buffer_add_focus_value_meta(buffer, 2.0f) != nullptr);
    fail_unless_equals_int(gst_buffer_get_n_meta(buffer, gst_focus_value_meta_api_get_type()), 2);
    GstFocusValueMeta *found =
        reinterpret_cast<GstFocusValueMeta *>(gst_buffer_get_meta(buffer, gst_focus_value_meta_api_get_type()));
    // A reader using gst_buffer_get_meta therefore sees the older value, 1.0 and not 2.0.
    fail_unless(found == first && found->value == 1.0f);
    gst_buffer_unref(buffer);
}
GST_END_TEST;

GST_START_TEST(refused_buffers_get_nothing) {
    gst_check_add_log_filter(nullptr, G_LOG_LEVEL_CRITICAL,
                             g_regex_new(".*", GRegexCompileFlags(0), GRegexMatchFlags(0), nullptr), remember_critical,
                             nullptr, nullptr);
    GstCaps *not_a_buffer = gst_caps_new_empty();
    for (const MetaKind &k : kKinds) {
        // Starts non-null, so that the first null check passes only if the call really returned
        // null.
        GstMeta *result = reinterpret_cast<GstMeta *>(1);
        g_criticals.clear();
        ASSERT_CRITICAL(result = k.add(nullptr));
        fail_unless(result == nullptr);
        fail_unless(has_critical(std::string(k.add_name) + ": assertion 'GST_IS_BUFFER (buffer)' failed"),
                    "%s null message", k.add_name);

        // Caps are a mini object too, but of another type: the check has to look at the object's
        // type and not just for null.
        ASSERT_CRITICAL(result = k.add(reinterpret_cast<GstBuffer *>(not_a_buffer)));
        fail_unless(result == nullptr);

        GstBuffer *shared = gst_buffer_new();
        // A second reference makes the buffer non-writable, since writing requires a sole owner.
        gst_buffer_ref(shared);
        g_criticals.clear();
        ASSERT_CRITICAL(result = k.add(shared));
        fail_unless(result == nullptr);
        fail_unless(has_critical(std::string(k.add_name) + ": assertion 'gst_buffer_is_writable (buffer)' failed"),
                    "%s writable message", k.add_name);
        // The refusal has to come before anything is attached.
        fail_unless_equals_int(gst_buffer_get_n_meta(shared, k.api_type()), 0);
        // One unref for the creation and one for the extra reference.
        gst_buffer_unref(shared);
        gst_buffer_unref(shared);
    }
    gst_caps_unref(not_a_buffer);
    gst_check_clear_log_filter();
}
GST_END_TEST;

GST_START_TEST(transform_onto_a_shared_buffer_adds_nothing_but_succeeds) {
    for (const MetaKind &k : kKinds) {
        // The other kinds have a null transform function, and calling it below would crash.
        if (!k.follows_copy)
            continue;
        GstBuffer *source = gst_buffer_new();
        GstMeta *meta = k.add(source);
        GstBuffer *dest = gst_buffer_new();
        gst_buffer_ref(dest);
        // Describes a copy of the whole buffer: no region, offset 0, and the largest size for
        // everything.
        GstMetaTransformCopy copy = {FALSE, 0, static_cast<gsize>(-1)};
        gboolean result = FALSE;
        // Called directly, the way GStreamer would during a copy, because gst_buffer_copy makes
        // its own writable destination and never reaches this case.
        ASSERT_CRITICAL(result = meta->info->transform_func(dest, meta, source, _gst_meta_transform_copy, &copy));
        // The transform reports success although its add was refused with a critical message.
        fail_unless(result == TRUE);
        fail_unless_equals_int(gst_buffer_get_n_meta(dest, k.api_type()), 0);
        gst_buffer_unref(dest);
        gst_buffer_unref(dest);
        gst_buffer_unref(source);
    }
}
GST_END_TEST;

static Suite *norvameta_suite() {
    Suite *s = suite_create("norvameta");
    TCase *tc = tcase_create("records");
    suite_add_tcase(s, tc);
    // A test runs only if it is added here; defining it above is not enough.
    tcase_add_test(tc, registrations_have_the_published_names);
    tcase_add_test(tc, concurrent_first_registration_gives_one_type);
    tcase_add_test(tc, records_store_and_read_back);
    tcase_add_test(tc, histogram_bins_sit_at_the_published_offsets);
    tcase_add_test(tc, a_fresh_record_is_zero);
    tcase_add_test(tc, iris_correction_reads_as_given_and_none_as_zero);
    tcase_add_test(tc, copy_keeps_focus_iris_and_exposure_only);
    tcase_add_test(tc, the_first_of_two_records_is_found);
    tcase_add_test(tc, refused_buffers_get_nothing);
    tcase_add_test(tc, transform_onto_a_shared_buffer_adds_nothing_but_succeeds);
    return s;
}

// The macro's main calls norvameta_suite(), so its argument and that function's name must change
// together.
GST_CHECK_MAIN(norvameta);
