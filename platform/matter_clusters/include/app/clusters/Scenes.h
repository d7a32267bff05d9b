#pragma once
// The scene table of the endpoints with Scenes Management, per fabric and
// kept in the key-value store, and what On/Off and the groups ask of it.
#include <access/SubjectDescriptor.h>
#include <lib/core/DataModelTypes.h>
#include <transport/raw/MessageHeader.h>

#include <cstdint>

namespace chip::app::im {

// Whether `endpoint` belongs to `group` in `fabric`'s group table. Group 0
// is no group: the scenes code asks only about others.
bool EndpointInGroup(FabricIndex fabric, GroupId group, EndpointId endpoint);

// The global scene (group 0, scene 0) of the accessing fabric: OffWithEffect
// stores the endpoint's state in it, OnWithRecallGlobalScene recalls it
// (false when the fabric has none).
void StoreGlobalScene(FabricIndex fabric, EndpointId endpoint);
bool RecallGlobalScene(FabricIndex fabric, EndpointId endpoint);

// The endpoint's state moved away from every fabric's current scene.
void InvalidateCurrentScenes(EndpointId endpoint);

// Forgets a fabric's scenes and its record of them (the fabric is gone).
void RemoveFabricScenes(FabricIndex fabric);
// Forgets the scenes of a group the endpoint left.
void RemoveGroupScenes(FabricIndex fabric, GroupId group, EndpointId endpoint);

} // namespace chip::app::im
