// cuBLAS and cuFFT names of the simulator (to be completed).
#pragma once
struct cublasContext;
typedef cublasContext* cublasHandle_t;
