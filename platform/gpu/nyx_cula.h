// Device dense LAPACK (the CULA calls the system makes), for both backends
// (to be completed).
#pragma once
