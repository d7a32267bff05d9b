#pragma once
// A minimal attribute store over the generated tables: RAM and singleton
// storage, defaults, min/max checks, non-volatile values through the
// persistent storage, external attributes through the external callbacks.
#include <app/util/af-types.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>

// Loads defaults and stored values and runs every cluster's initialisation;
// `storage` keeps the non-volatile attributes (may be null: nothing kept).
void emberAfInit(chip::PersistentStorageDelegate* storage);
// Runs the clusters' shutdown functions.
void emberAfShutdown();

const EmberAfAttributeMetadata* emberAfLocateAttributeMetadata(chip::EndpointId endpoint, chip::ClusterId cluster,
    chip::AttributeId attribute);
const EmberAfCluster* emberAfFindServerCluster(chip::EndpointId endpoint, chip::ClusterId cluster);

// Strings are stored and exchanged with their length prefix (one byte, two for
// long strings); integers little-endian in the attribute's size.
chip::Protocols::InteractionModel::Status emberAfReadAttribute(chip::EndpointId endpoint, chip::ClusterId cluster,
    chip::AttributeId attribute, uint8_t* dataPtr, uint16_t readLength);
chip::Protocols::InteractionModel::Status emberAfWriteAttribute(chip::EndpointId endpoint, chip::ClusterId cluster,
    chip::AttributeId attribute, const uint8_t* dataPtr, EmberAfAttributeType dataType);

// The access interface for external attributes; nothing provides them by
// default, so both answer Failure.
chip::Protocols::InteractionModel::Status emberAfExternalAttributeReadCallback(chip::EndpointId endpoint,
    chip::ClusterId cluster, const EmberAfAttributeMetadata* metadata, uint8_t* buffer, uint16_t maxReadLength);
chip::Protocols::InteractionModel::Status emberAfExternalAttributeWriteCallback(chip::EndpointId endpoint,
    chip::ClusterId cluster, const EmberAfAttributeMetadata* metadata, uint8_t* buffer);

// The privilege an operation needs (the tables' entry, or View for reads and
// Operate for writes and commands).
uint8_t emberAfRequiredPrivilege(EmberAfAccessOperation operation, chip::ClusterId cluster, uint32_t item);
