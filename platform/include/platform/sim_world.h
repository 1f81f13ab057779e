#ifndef NORVA_SIM_WORLD_H
#define NORVA_SIM_WORLD_H

/*
 * The world in front of the simulated sensors: the test chart (platform/sim_chart.h) lit by a black-body light of a
 * chosen colour temperature and level, seen through the lens (which darkens the corners) and the colour filters of
 * the sensor. The model is written down in platform/README.md ("The light and the colour filters", "Lens
 * shading").
 *
 * The light is one per process: NORVA_SIM_ILLUMINANT (kelvin, default 6500) and NORVA_SIM_LIGHT (a factor, default
 * 1.0) at start and after ResetPlatform; the setters below change it at any time, also while sensors stream. So is
 * the scene in front of the lens: the chart, or a flat field (NORVA_SIM_SCENE "chart" or "flat", default the chart;
 * SetScene). Each change is kept with the moment it was made on the paced clock, so that a frame shows the light and
 * scene that stood at its start however late it is rendered (LightAt); on demand a frame shows them as they stand
 * when it is made. Every function here may be called from any thread.
 */

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim_chart.h"
#include "platform/sim_sensor.h"

namespace norva_sim {

constexpr double kDefaultIlluminant = 6500.0; /**< kelvin */
constexpr double kMinIlluminant = 2000.0;
constexpr double kMaxIlluminant = 10000.0;
constexpr double kDefaultLightLevel = 1.0;
constexpr double kMinLightLevel = 0.0;
constexpr double kMaxLightLevel = 100.0;

/**
 * Radiance of a white surface (level 1 of the chart) at the centre of the lens, on every channel under the 6500 K
 * light at level 1: digital numbers per microsecond of exposure at gain 1, at 10 bits.
 */
constexpr double kWhiteRadiance = 0.05;

/** What the sensors look at. */
enum class Scene {
    Chart, /**< the test chart (platform/sim_chart.h) */
    Flat,  /**< a flat field: one neutral surface of kFlatFieldLevel filling the view, for shading measurements */
};
/** Reflectance of the flat field on every channel. */
constexpr double kFlatFieldLevel = 0.5;

/** The light (its colour temperature, level and the channel gains of the temperature) and the scene it lights. */
struct WorldLight {
    double kelvin = kDefaultIlluminant;
    double level = kDefaultLightLevel;
    double gains[3] = {1.0, 1.0, 1.0}; /* IlluminantChannelGains(kelvin) */
    Scene scene = Scene::Chart;
};

/**
 * Reads NORVA_SIM_ILLUMINANT, NORVA_SIM_LIGHT and NORVA_SIM_SCENE and sets the light and scene they give; an unset or
 * empty variable leaves its value as it is. False, with one message naming the variable in *error and nothing
 * changed, when a value is not a number or is outside its range (kelvin from kMinIlluminant to kMaxIlluminant, level
 * from kMinLightLevel to kMaxLightLevel), or names no scene ("chart", "flat").
 */
bool WorldFromEnvironment(std::string *error);

/** Sets the colour temperature of the light, kelvin; false (nothing changed) outside the range. */
bool SetIlluminant(double kelvin);
/** Sets the level of the light (a factor of the radiance); false (nothing changed) outside the range. */
bool SetLightLevel(double factor);
double Illuminant();
double LightLevel();
/** Puts the chart or a flat field in front of the sensors. */
void SetScene(Scene scene);
Scene CurrentScene();
/** The scene a word names: "chart" or "flat" (as NORVA_SIM_SCENE takes them); false for any other word. */
bool SceneOfName(const char *name, Scene *scene);

/** The light and scene as they stand. */
WorldLight LightNow();
/**
 * The light and scene that stood at `ns` on the paced clock (PacedClockNow): what a frame begun then shows, however
 * late the device renders it. A change made at `ns` stands at `ns`; one stamped later than the clock now (on the tests'
 * clock, which stood ahead and was let go since) is taken as made when it was let go. The newest kLightChanges changes
 * are kept; a moment before them gets the light that stood before the oldest of them.
 */
WorldLight LightAt(uint64_t ns);
/** How many changes of the light and scene LightAt looks back over. */
constexpr size_t kLightChanges = 64;

/**
 * What the colour filters of the sensor give for a white surface under a black body at `kelvin`, red, green, blue,
 * relative to the 6500 K light: 1, 1, 1 at 6500 K, green 1 at every temperature (platform/README.md, "The light and
 * the colour filters"). Kelvin outside the range are taken at the nearest end.
 */
void IlluminantChannelGains(double kelvin, double rgb[3]);

/**
 * Relative illumination of the lens for channel c (0 red, 1 green, 2 blue) at pixel (x, y) of a width x height
 * frame: 1 at the centre, falling towards the corners (platform/README.md, "Lens shading").
 */
double LensShading(unsigned channel, double x, double y, unsigned width, unsigned height);
/** Relative illumination of each channel at the corners of the frame (red, green, blue). */
extern const double kLensCornerShading[3];

/**
 * The scene as a sensor sees it, frame by frame: the radiance of each pixel in the sensor's mosaic (chart or flat-field
 * level x white radiance x lens shading) is mapped once per scene, size, bit depth, flip and Bayer phase; each frame
 * multiplies it by the light (level and channel gains of the illuminant), exposure and gain, adds the pedestal and
 * clips. Rendering a frame of a known scene and geometry allocates nothing.
 */
class SensorChartRenderer {
public:
    /**
     * Renders one frame as the sensor sends it under `light`: width() x height() codes, valid until the next call. The
     * caller may process them in place (the lens blurs them).
     */
    std::vector<uint16_t> &render(const SensorOutput &s, const WorldLight &light);
    /** The same under the light as it stands. */
    std::vector<uint16_t> &render(const SensorOutput &s) { return render(s, LightNow()); }
    unsigned width() const { return width_; }
    unsigned height() const { return height_; }
    unsigned depth() const { return depth_; }
    /** How many times the radiance map was built. */
    uint64_t builds() const { return builds_; }

private:
    void build();

    unsigned width_ = 0, height_ = 0, depth_ = 10;
    Scene scene_ = Scene::Chart;
    bool hflip_ = false, vflip_ = false, pixelFlip_ = false;
    unsigned phaseX_ = 0, phaseY_ = 0;
    unsigned channel_[2][2] = {}; /* colour of each position of an output 2x2 cell */
    uint64_t builds_ = 0;
    std::vector<float> radiance_;
    std::vector<uint16_t> frame_;
};

} // namespace norva_sim

#endif /* NORVA_SIM_WORLD_H */
