/*
 * quarn_module.cpp: the native part of the Python package quarn. It binds
 * the library's C interface for Python: files opened by path or from
 * bytes, their tables and fields, records as dicts of typed values, and
 * containers read as streams.
 */
#include <pybind11/pybind11.h>

#include "quarn.h"

namespace py = pybind11;

PYBIND11_MODULE(_quarn, m) {
    m.doc() = "Native part of the quarn package.";
    m.attr("__version__") = QUARN_VERSION;
}
