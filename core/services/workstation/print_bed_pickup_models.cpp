/*
 * Turns the JSON replies of the pickup endpoints into model structs, with one static reader for
 * each struct. Absent text takes a default or reads as none, flags need a real JSON boolean, and
 * plain numbers are required, so a missing one throws and no model comes out. Larger replies are
 * built from smaller ones: a catalog reads its entries, and a plan reads its candidates, then the
 * printer, recipe, part and ready check nested in it. Both entry points for a plan candidate share
 * one reader and differ only in how a failing pose is treated.
 */
#include "core/services/workstation/print_bed_pickup_models.h"

#include "core/services/workstation/workstation_http.h"

namespace core {

using platform::ordered_json;

// Both counts are required even when "ok" is false: a health reply without "printerCount" throws a
// FormatException naming that key instead of giving a partly filled model. Numeric text passes, so
// "3" reads as 3.
PrintBedPickupHealth PrintBedPickupHealth::fromJson(const ordered_json& json) {
  PrintBedPickupHealth health;
  health.ok = readFlag(json, "ok");
  health.status = readText(json, "status", QStringLiteral("unknown"));
  health.workRoot = readOptionalText(json, "workRoot");
  health.printerStationProfilesRoot = readOptionalText(json, "printerStationProfilesRoot");
  health.bedPickupRecipesRoot = readOptionalText(json, "bedPickupRecipesRoot");
  health.printerCount = readWholeNumber(json, "printerCount");
  health.recipeCount = readWholeNumber(json, "recipeCount");
  health.supportedPrinterModels = _parseStringList(memberOf(json, "supportedPrinterModels"));
  health.cameraSource = readOptionalText(json, "cameraSource");
  // Three states: true, false, and none when the service sent no boolean, so a caller can tell
  // "not ready" from "not reported".
  health.open3dReady = readOptionalFlag(json, "open3dReady");
  health.message = readOptionalText(json, "message");
  return health;
}

// A list that is missing or is no array comes out empty without an error. An empty
// pickupNoGoZonesInBase therefore does not tell whether the service sent no zones or left the
// member out.
PrintBedPickupPrinterProfile PrintBedPickupPrinterProfile::fromJson(const ordered_json& json) {
  PrintBedPickupPrinterProfile printer;
  printer.printerId = readText(json, "printerId");
  printer.printerModel = readText(json, "printerModel");
  printer.profilePath = readOptionalText(json, "profilePath");
  printer.stationFrameInBase = AssemblyPoseInfo::member(json, "stationFrameInBase");
  printer.buildPlateFrameAtPickupInBase = AssemblyPoseInfo::member(json, "buildPlateFrameAtPickupInBase");
  printer.buildPlateBoundsMm = _parseDoubleList(memberOf(json, "buildPlateBoundsMm"));
  // Entries that are not objects are dropped, so positions can differ from those in the reply: an
  // object, a number and an object give two entries.
  printer.observationPoses = _parseMapList(memberOf(json, "observationPoses"));
  printer.pickupNoGoZonesInBase = _parseMapList(memberOf(json, "pickupNoGoZonesInBase"));
  printer.pickupReadySignal = readObject(json, "pickupReadySignal");
  printer.cooldownThresholds = readObject(json, "cooldownThresholds");
  printer.expectedParkState = readObject(json, "expectedParkState");
  printer.clearPrinterPoseInBase = AssemblyPoseInfo::member(json, "clearPrinterPoseInBase");
  return printer;
}

// The count is the service's own number and is not compared with the list, so use printers.size()
// when walking the entries.
PrintBedPickupPrintersCatalog PrintBedPickupPrintersCatalog::fromJson(const ordered_json& json) {
  PrintBedPickupPrintersCatalog catalog;
  catalog.printers = readModelList<PrintBedPickupPrinterProfile>(json, "printers");
  catalog.printerCount = readWholeNumber(json, "printerCount");
  catalog.profilesRoot = readOptionalText(json, "profilesRoot");
  return catalog;
}

// bedClearanceMm is required: an empty object throws with that key in the message, which is why a
// plan reply cannot leave out its recipe.
PrintBedPickupRecipe PrintBedPickupRecipe::fromJson(const ordered_json& json) {
  PrintBedPickupRecipe recipe;
  recipe.recipeId = readText(json, "recipeId");
  recipe.displayName = readText(json, "displayName");
  recipe.recipePath = readOptionalText(json, "recipePath");
  recipe.printerId = readOptionalText(json, "printerId");
  recipe.partId = readText(json, "partId");
  recipe.cameraSource = readOptionalText(json, "cameraSource");
  recipe.layoutMode = readText(json, "layoutMode", QStringLiteral("single_part_single_pick"));
  recipe.scanPreset = readObject(json, "scanPreset");
  recipe.pickupGraspFrameIds = _parseStringList(memberOf(json, "pickupGraspFrameIds"));
  recipe.bedClearanceMm = readNumber(json, "bedClearanceMm");
  recipe.detachMode = readText(json, "detachMode", QStringLiteral("cool_then_direct_pick"));
  recipe.outfeedPoseInBase = AssemblyPoseInfo::member(json, "outfeedPoseInBase");
  // Only a literal false turns the requirement off. A missing member, null, 0 or the text "false"
  // all leave it on, so a malformed recipe still asks for the ready check.
  recipe.requirePickupReady = readFlagDefaultTrue(json, "requirePickupReady");
  return recipe;
}

// A reply with no recipes still has to carry "recipeCount", if only as 0; without it the read
// throws.
PrintBedPickupRecipesCatalog PrintBedPickupRecipesCatalog::fromJson(const ordered_json& json) {
  PrintBedPickupRecipesCatalog catalog;
  catalog.recipes = readModelList<PrintBedPickupRecipe>(json, "recipes");
  catalog.recipeCount = readWholeNumber(json, "recipeCount");
  catalog.recipesRoot = readOptionalText(json, "recipesRoot");
  return catalog;
}

PrintBedPickupReadyCheck PrintBedPickupReadyCheck::fromJson(const ordered_json& json) {
  PrintBedPickupReadyCheck check;
  check.printerId = readOptionalText(json, "printerId");
  check.printerModel = readOptionalText(json, "printerModel");
  // Anything but a literal true reads as not ready, so 1 or the text "true" gives false.
  check.ready = readFlag(json, "ready");
  check.workflowState = readOptionalText(json, "workflowState");
  check.mode = readText(json, "mode", QStringLiteral("manual"));
  check.bridgeAvailable = readFlag(json, "bridgeAvailable");
  check.manualAllowed = readFlag(json, "manualAllowed");
  // An absent or mistyped state becomes an empty object, so callers can look up members without
  // testing for none first, as they must for cooldownThresholds.
  check.reportedState = readObject(json, "reportedState").value_or(ordered_json::object());
  check.cooldownThresholds = readObject(json, "cooldownThresholds");
  check.reasons = _parseStringList(memberOf(json, "reasons"));
  check.manualOverride = readObject(json, "manualOverride");
  return check;
}

// confidence, fitness, rmse and clusterRank have no fallback: one that is missing or null fails
// the whole estimate rather than passing as 0, which could be taken for a measured value.
PrintBedPickupPoseEstimateResult PrintBedPickupPoseEstimateResult::fromJson(const ordered_json& json) {
  PrintBedPickupPoseEstimateResult result;
  result.sessionId = readText(json, "sessionId");
  result.printerId = readOptionalText(json, "printerId");
  result.recipeId = readOptionalText(json, "recipeId");
  result.partId = readOptionalText(json, "partId");
  result.cameraSource = readOptionalText(json, "cameraSource");
  result.poseSource = readOptionalText(json, "poseSource");
  result.coarsePoseProvider = readOptionalText(json, "coarsePoseProvider");
  // Reads as ready unless the service sends a literal false, so a reply without this member does
  // not look like a provider failure.
  result.coarsePoseProviderReady = readFlagDefaultTrue(json, "coarsePoseProviderReady");
  result.poseFallback = readOptionalText(json, "poseFallback");
  result.objectPose = AssemblyPoseInfo::estimatedPose(json, "objectPose");
  result.confidence = readNumber(json, "confidence");
  result.fitness = readNumber(json, "fitness");
  result.rmse = readNumber(json, "rmse");
  result.clusterRank = readWholeNumber(json, "clusterRank");
  result.scenePath = readText(json, "scenePath");
  result.sceneSegmentedPath = readOptionalText(json, "sceneSegmentedPath");
  result.buildPlateRoi = _parseDoubleList(memberOf(json, "buildPlateRoi"));
  result.buildPlateFilter = readObject(json, "buildPlateFilter");
  result.modelCloudPath = readOptionalText(json, "modelCloudPath");
  result.modelMeshPath = readOptionalText(json, "modelMeshPath");
  result.alignedModelPath = readOptionalText(json, "alignedModelPath");
  result.targetClusterPath = readOptionalText(json, "targetClusterPath");
  result.resultPath = readOptionalText(json, "resultPath");
  // A missing part is handed on as an empty object, so the part's own reader decides what is
  // required; a part of another JSON type throws a TypeError.
  result.part = AssemblyPartSpec::fromJson(nestedObject(json, "part"));
  return result;
}

namespace {

// keepUnusable affects only the poses. symmetryDeg, score and gripperWidthMm are required in both
// modes, so an alternative without a score still throws and takes the whole plan reply with it.
PrintBedPickupPlanCandidate readPickupCandidate(const ordered_json& json, bool keepUnusable) {
  PrintBedPickupPlanCandidate candidate;
  candidate.graspFrameId = readOptionalText(json, "graspFrameId");
  candidate.graspFrameLabel = readText(json, "graspFrameLabel");
  candidate.symmetryDeg = readNumber(json, "symmetryDeg");
  candidate.accepted = readFlag(json, "accepted");
  candidate.rejectReasons = _parseStringList(memberOf(json, "rejectReasons"));
  candidate.score = readNumber(json, "score");
  candidate.ikReachable = readOptionalFlag(json, "ikReachable");
  // Takes a JSON number only: the text "0.5" gives none here, while readNumber would parse it to
  // 0.5 for the score.
  candidate.ikError = readOptionalNumber(json, "ikError");
  candidate.gripperWidthMm = readNumber(json, "gripperWidthMm");
  // One reader serves all eight poses, so ask it for the unusable pose only after the last of them
  // has been read. A new pose belongs above that call.
  CandidatePoseReader poses(json, keepUnusable);
  candidate.pregraspPose = poses.motionTarget("pregraspPose");
  candidate.graspPose = poses.motionTarget("graspPose");
  candidate.graspPointPose = poses.member("graspPointPose");
  candidate.initialLiftPose = poses.motionTarget("initialLiftPose");
  candidate.clearPrinterPose = poses.motionTarget("clearPrinterPose");
  candidate.outfeedPreplacePose = poses.motionTarget("outfeedPreplacePose");
  candidate.outfeedPlacePose = poses.motionTarget("outfeedPlacePose");
  candidate.retreatPose = poses.motionTarget("retreatPose");
  candidate.unusablePose = poses.unusable();
  return candidate;
}

}  // namespace

PrintBedPickupPlanCandidate PrintBedPickupPlanCandidate::fromJson(const ordered_json& json) {
  return readPickupCandidate(json, false);
}

PrintBedPickupPlanCandidate PrintBedPickupPlanCandidate::alternativeFromJson(const ordered_json& json) {
  return readPickupCandidate(json, true);
}

// The alternatives are read before anything else, so a bad number in one of them fails the reply
// even when the selected plan is complete.
PrintBedPickupPlanResult PrintBedPickupPlanResult::fromJson(const ordered_json& json) {
  PrintBedPickupPlanResult result;
  for (const ordered_json* entry : objectEntries(json, "alternativePlans")) {
    result.alternativePlans.push_back(PrintBedPickupPlanCandidate::alternativeFromJson(*entry));
  }
  const ordered_json& selected = memberOf(json, "selectedPlan");
  // Null, a missing member or any other non-object leaves selectedPlan none, and the reply still
  // counts as valid. PrintBedPickupService::execute reads the same key through nestedObject and
  // fails instead.
  if (selected.is_object()) result.selectedPlan = PrintBedPickupPlanCandidate::fromJson(selected);
  result.sessionId = readText(json, "sessionId");
  result.printerId = readText(json, "printerId");
  result.recipeId = readText(json, "recipeId");
  result.partId = readOptionalText(json, "partId");
  result.cameraSource = readOptionalText(json, "cameraSource");
  result.printerReadyRequired = readFlag(json, "printerReadyRequired");
  result.printerReady = readFlag(json, "printerReady");
  // A count that does not read as a whole number throws, and the message names the key inside the
  // map, not "rejectSummary".
  result.rejectSummary = _parseIntMap(memberOf(json, "rejectSummary"));
  result.framesForVisualization = readObject(json, "framesForVisualization");
  // An absent nested object is read as an empty one, so each model applies its own rules: the
  // ready check falls back to not ready, while the recipe throws for want of bedClearanceMm.
  result.printer = PrintBedPickupPrinterProfile::fromJson(nestedObject(json, "printer"));
  result.recipe = PrintBedPickupRecipe::fromJson(nestedObject(json, "recipe"));
  result.part = AssemblyPartSpec::fromJson(nestedObject(json, "part"));
  result.readyCheck = PrintBedPickupReadyCheck::fromJson(nestedObject(json, "readyCheck"));
  return result;
}

}  // namespace core
