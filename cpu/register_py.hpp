// Class factories of tarven_cpu, one per class. Each returns a new reference
// to the class object, or NULL with a Python exception set; cpu/module.cpp
// registers them in the module's order.
#pragma once

#include <Python.h>

PyObject* create_ots_encoder_type(PyObject* module);
PyObject* create_batch_scheduler_type(PyObject* module);
PyObject* create_cache_aware_scheduler_type(PyObject* module);
PyObject* create_data_quality_analyzer_type(PyObject* module);
PyObject* create_smart_scheduler_type(PyObject* module);
