/*
 * Wires the shared objects together at construction.
 */
#include "app_core.h"

// settings_ and network_ are declared before models_, so they exist first.
AppCore::AppCore() : models_(nullptr, &settings_, &network_), translation_(makeTranslationBackend()) {}
