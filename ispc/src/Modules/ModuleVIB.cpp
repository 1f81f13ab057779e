/*
 * Produces the vibrancy gains of the MIE block from a saturation curve sampled at i/31. The curve
 * is held as output against input saturation, and writeSetup turns it into one multiplier per
 * point. The static helpers build such a curve, or directly the gains, from two control points
 * joined by straight segments.
 */
#include "ispc/ModuleVIB.h"

#include <algorithm>

#include "ispc/Pipeline.h"

namespace ISPC {

namespace {

struct IdentityCurve {
    double v[ModuleVIB::N_POINTS];
    IdentityCurve() { ModuleVIB::toIndentity(v, ModuleVIB::N_POINTS); }
};
// Must stay above VIB_SATURATION_CURVE: statics of one source file are initialised in order of
// definition, and that definition is given these values.
const IdentityCurve kIdentity;

/** The piecewise-linear curve through (0, 0), (p1, q1), (p2, q2) and (1, 1) at i/31. */
void threeSegments(double p1, double q1, double p2, double q2, double *c) {
    // A segment of no length gets slope 0 instead of a division by zero. With points (0.25, 0.5)
    // and (0.75, 0.75) the slopes are 2, 0.5 and 1, and the middle segment is 0.5x + 0.375.
    const double a = p1 > 0.0 ? q1 / p1 : 0.0;
    const double b = p1 < p2 ? (q2 - q1) / (p2 - p1) : 0.0;
    const double d = p2 < 1.0 ? (1.0 - q2) / (1.0 - p2) : 0.0;
    for (int i = 0; i < ModuleVIB::N_POINTS; i++) {
        const double x = i / 31.0;
        if (x <= p1) {
            c[i] = a * x;
        } else if (x <= p2) {
            c[i] = b * x + (q1 - b * p1);
        } else {
            c[i] = d * x + (q2 - d * p2);
        }
    }
}

} // namespace

const ParamDefSingle<bool> &ModuleVIB::VIB_ON = *new ParamDefSingle<bool>("MIE_VIB_ON", false);
const ParamDefArray<double> &ModuleVIB::VIB_SATURATION_CURVE =
    *new ParamDefArray<double>("MIE_VIB_SAT_CURVE", 0.0, 1.0, kIdentity.v, N_POINTS);

const char *const ModuleVIB::GROUP_NAME = "ModuleVIB";
const char *const ModuleVIB::GROUP_HEADER = "// Vibrancy parameters";

const std::vector<ModuleVIB::Binding> &ModuleVIB::bindings() {
    static const std::vector<Binding> &table = *new std::vector<Binding>{
        bind(VIB_ON, &ModuleVIB::bVibrancyOn),
        bind(VIB_SATURATION_CURVE, &ModuleVIB::aSaturationCurve),
    };
    return table;
}

ModuleVIB::ModuleVIB() : SetupModuleImpl<ModuleVIB, STP_VIB>("ISPC_MOD_VIB"), bVibrancyOn(false) {
    toIndentity(aSaturationCurve, N_POINTS);
    loadDefaults();
}

void ModuleVIB::gainsFromSaturationCurve(const double *satCurve, double *satGains) {
    // Gain is output over input, which is 0/0 at the first point, hence the fixed 1.0. A curve
    // value of 0.5 at i = 10 gives 0.5 / (10/31) = 1.55.
    satGains[0] = 1.0;
    for (int i = 1; i < N_POINTS; i++) {
        satGains[i] = satCurve[i] / (i / 31.0);
    }
}

void ModuleVIB::toIndentity(double *curve, int s) {
    curve[0] = 0.0;
    for (int i = 1; i < s; i++) {
        curve[i] = static_cast<double>(i) / static_cast<double>(s - 1);
    }
}

void ModuleVIB::saturationCurve(double in1, double out1, double in2, double out2, double *satCurve) {
    // Each output moves with its input, so the caller may give the points in either order.
    if (in1 > in2) {
        std::swap(in1, in2);
        std::swap(out1, out2);
    }
    threeSegments(in1, out1, in2, out2, satCurve);
}

void ModuleVIB::setupDoublePoints(double in1, double out1, double in2, double out2, double *satMult) {
    double c[N_POINTS];
    // Unlike saturationCurve, points in the wrong order are not swapped: in2 is raised to in1,
    // which removes the middle segment.
    threeSegments(in1, out1, std::max(in1, in2), out2, c);
    double s[N_POINTS];
    for (int i = 0; i < N_POINTS; i++) {
        // A five-point mean rounds off the corners; the two points at either end lack neighbours
        // and keep their value.
        s[i] = (i >= 2 && i <= 29) ? ((((c[i - 2] + c[i - 1]) + c[i]) + c[i + 1]) + c[i + 2]) / 5 : c[i];
    }
    // The first gain is the slope of the first segment, the value that output over input has all
    // along it.
    satMult[0] = in1 > 0.0 ? out1 / in1 : 1.0;
    for (int i = 1; i < N_POINTS; i++) {
        satMult[i] = s[i] / (i / 31.0);
    }
}

QOR_RESULT ModuleVIB::setup() { return timedSetup(getPipeline()); }

QOR_RESULT ModuleVIB::writeSetup(MC_PIPELINE &mc) {
    mc.sMIE.bVibrancy = bVibrancyOn ? QOR_TRUE : QOR_FALSE;
    // The gains are written even with vibrancy off; only the flag differs.
    gainsFromSaturationCurve(aSaturationCurve, mc.sMIE.aVibrancySatMul);
    markUpdated(mc.sMIE);
    return QOR_RES_OK;
}

} // namespace ISPC
