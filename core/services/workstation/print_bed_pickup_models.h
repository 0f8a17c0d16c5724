/*
 * Plain value structs, each filled by its static fromJson and free of any link to the JSON it came
 * from. The member types show how strict the reading is: an optional is none when the reply lacks
 * a fitting value, a list is then empty, and a plain number has to be present or fromJson throws.
 * The plan result sits on top and holds the candidates together with the printer, recipe, part and
 * ready check they belong to.
 */
#pragma once

// The replies of the workstation service's print-bed pickup endpoints as immutable models, read
// with the member readers and rules of the assembly models (poses are AssemblyPoseInfo, a nested
// "part" is an AssemblyPartSpec and needs "collisionPaddingMm").

#include "core/services/workstation/assembly_service_models.h"

namespace core {

struct PrintBedPickupHealth {
  bool ok = false;
  QString status = QStringLiteral("unknown");
  std::optional<QString> workRoot;
  std::optional<QString> printerStationProfilesRoot;
  std::optional<QString> bedPickupRecipesRoot;
  // The 0 here shows only in a model built by hand; after fromJson a 0 was really in the reply.
  // The same holds for the other plain numbers in these structs.
  std::int64_t printerCount = 0;
  std::int64_t recipeCount = 0;
  QStringList supportedPrinterModels;
  std::optional<QString> cameraSource;
  std::optional<bool> open3dReady;
  std::optional<QString> message;

  static PrintBedPickupHealth fromJson(const platform::ordered_json& json);
};

struct PrintBedPickupPrinterProfile {
  QString printerId;
  QString printerModel;
  std::optional<QString> profilePath;
  AssemblyPoseInfo stationFrameInBase;
  AssemblyPoseInfo buildPlateFrameAtPickupInBase;
  // Its length is not checked while reading, so test the size before indexing.
  std::vector<double> buildPlateBoundsMm;
  std::vector<platform::ordered_json> observationPoses;
  // Kept as raw JSON objects whose members nobody has checked yet; the code that uses a zone has
  // to validate them.
  std::vector<platform::ordered_json> pickupNoGoZonesInBase;
  std::optional<platform::ordered_json> pickupReadySignal;
  std::optional<platform::ordered_json> cooldownThresholds;
  std::optional<platform::ordered_json> expectedParkState;
  AssemblyPoseInfo clearPrinterPoseInBase;

  static PrintBedPickupPrinterProfile fromJson(const platform::ordered_json& json);
};

struct PrintBedPickupPrintersCatalog {
  std::vector<PrintBedPickupPrinterProfile> printers;
  // What the service reported, which can differ from printers.size().
  std::int64_t printerCount = 0;
  std::optional<QString> profilesRoot;

  static PrintBedPickupPrintersCatalog fromJson(const platform::ordered_json& json);
};

struct PrintBedPickupRecipe {
  QString recipeId;
  QString displayName;
  std::optional<QString> recipePath;
  // None when the recipe names no printer, whereas partId is then empty text: test the one with
  // has_value() and the other with isEmpty().
  std::optional<QString> printerId;
  QString partId;
  std::optional<QString> cameraSource;
  // fromJson repeats this text as its fallback. Change both together, or a recipe built by hand
  // and one read from a reply without the member would differ. The same goes for detachMode here,
  // the health status and the ready check's mode.
  QString layoutMode = QStringLiteral("single_part_single_pick");
  std::optional<platform::ordered_json> scanPreset;
  QStringList pickupGraspFrameIds;
  double bedClearanceMm = 0.0;
  QString detachMode = QStringLiteral("cool_then_direct_pick");
  AssemblyPoseInfo outfeedPoseInBase;
  // Starts as true to match fromJson, where only a literal false clears it.
  bool requirePickupReady = true;

  static PrintBedPickupRecipe fromJson(const platform::ordered_json& json);
};

struct PrintBedPickupRecipesCatalog {
  std::vector<PrintBedPickupRecipe> recipes;
  std::int64_t recipeCount = 0;
  std::optional<QString> recipesRoot;

  static PrintBedPickupRecipesCatalog fromJson(const platform::ordered_json& json);
};

// Whether the printer lets the arm take the print. Has no required member: an empty object reads
// as not ready, mode "manual", nothing reported and no reasons.
struct PrintBedPickupReadyCheck {
  std::optional<QString> printerId;
  std::optional<QString> printerModel;
  bool ready = false;
  std::optional<QString> workflowState;
  QString mode = QStringLiteral("manual");
  bool bridgeAvailable = false;
  bool manualAllowed = false;
  platform::ordered_json reportedState = platform::ordered_json::object();  // empty when not an object
  std::optional<platform::ordered_json> cooldownThresholds;
  QStringList reasons;
  std::optional<platform::ordered_json> manualOverride;

  static PrintBedPickupReadyCheck fromJson(const platform::ordered_json& json);
};

struct PrintBedPickupPoseEstimateResult {
  QString sessionId;
  std::optional<QString> printerId;
  std::optional<QString> recipeId;
  std::optional<QString> partId;
  std::optional<QString> cameraSource;
  std::optional<QString> poseSource;
  std::optional<QString> coarsePoseProvider;
  // True can also mean that the reply did not mention the provider's state, so it is no proof that
  // the provider ran.
  bool coarsePoseProviderReady = true;
  std::optional<QString> poseFallback;
  AssemblyPoseInfo objectPose;
  double confidence = 0.0;
  double fitness = 0.0;
  double rmse = 0.0;
  std::int64_t clusterRank = 0;
  QString scenePath;
  std::optional<QString> sceneSegmentedPath;
  std::vector<double> buildPlateRoi;
  std::optional<platform::ordered_json> buildPlateFilter;
  std::optional<QString> modelCloudPath;
  std::optional<QString> modelMeshPath;
  std::optional<QString> alignedModelPath;
  std::optional<QString> targetClusterPath;
  std::optional<QString> resultPath;
  AssemblyPartSpec part;

  static PrintBedPickupPoseEstimateResult fromJson(const platform::ordered_json& json);
};

// Holds a selected plan or an alternative, and no field tells which. For an alternative, test
// unusablePose before using its poses: accepted is the service's own flag and can be true while a
// pose failed to read here.
struct PrintBedPickupPlanCandidate {
  std::optional<QString> graspFrameId;
  QString graspFrameLabel;
  double symmetryDeg = 0.0;
  bool accepted = false;
  QStringList rejectReasons;
  double score = 0.0;
  // None means the service gave no verdict, so do not treat it as unreachable or reachable without
  // deciding which is meant.
  std::optional<bool> ikReachable;
  std::optional<double> ikError;
  double gripperWidthMm = 0.0;
  AssemblyPoseInfo pregraspPose;
  AssemblyPoseInfo graspPose;
  AssemblyPoseInfo graspPointPose;
  AssemblyPoseInfo initialLiftPose;
  AssemblyPoseInfo clearPrinterPose;
  AssemblyPoseInfo outfeedPreplacePose;
  AssemblyPoseInfo outfeedPlacePose;
  AssemblyPoseInfo retreatPose;
  std::optional<QString> unusablePose;  // none: every pose usable

  // Read as an AssemblyPlanCandidate is: a pose that fails fails the selected plan (and the
  // execute reply's) and leaves an alternative unusable.
  static PrintBedPickupPlanCandidate fromJson(const platform::ordered_json& json);
  static PrintBedPickupPlanCandidate alternativeFromJson(const platform::ordered_json& json);
};

struct PrintBedPickupPlanResult {
  std::vector<PrintBedPickupPlanCandidate> alternativePlans;
  std::optional<PrintBedPickupPlanCandidate> selectedPlan;  // none: no executable candidate
  QString sessionId;
  QString printerId;
  QString recipeId;
  std::optional<QString> partId;
  std::optional<QString> cameraSource;
  // Both flags are true only for a literal true in the reply, so false can also mean that the
  // member was missing.
  bool printerReadyRequired = false;
  bool printerReady = false;
  // Counts by reject reason; one unreadable count fails the whole plan reply, so the map is never
  // partly filled.
  CountMap rejectSummary;
  std::optional<platform::ordered_json> framesForVisualization;
  PrintBedPickupPrinterProfile printer;
  PrintBedPickupRecipe recipe;
  AssemblyPartSpec part;
  // A second statement of readiness beside printerReady. The two are read separately and not
  // compared, so they can disagree.
  PrintBedPickupReadyCheck readyCheck;

  static PrintBedPickupPlanResult fromJson(const platform::ordered_json& json);
};

}  // namespace core
