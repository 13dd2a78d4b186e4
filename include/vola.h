/*
 * vola: image-file readers and writers behind a flat C interface.
 *
 * Every function opens its file, does all of its work and closes the file
 * before it returns. Buffers belong to the caller, who sizes them from the
 * information functions (vola_get_image_info, vola_get_lbm_image_info,
 * GetTIMInfo). Calls must not overlap: the status word, the image-information
 * record and the 16-to-8-bit table are process-wide.
 *
 * Three reporting styles, fixed per function:
 *   - vola_ readers and writers return a status code (0 or one of VOLA_*
 *     below) and leave the same value in vola_errno;
 *   - the TIM functions return a constant message text, or NULL on success;
 *   - the ILBM chunk readers return 1 on success and -1 on failure.
 */
#ifndef VOLA_H
#define VOLA_H

#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
#  if defined(VOLA_BUILDING)
#    define VOLA_API __declspec(dllexport)
#  else
#    define VOLA_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define VOLA_API __attribute__((visibility("default")))
#else
#  define VOLA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes -------------------------------------------------------- */

#define VOLA_OK              0  /* "No Error" */
#define VOLA_BAD_TYPE       -1  /* "Bad Type" */
#define VOLA_BAD_OPEN       -2  /* "Bad Open" */
#define VOLA_NO_MEMORY      -3  /* no text of its own: "Undefined error code" */
#define VOLA_BAD_SCAN       -4  /* "Bad Scan" */
#define VOLA_READ_ERROR     -5  /* "Read Error" */
#define VOLA_WRITE_ERROR    -6  /* "Write Error" */
#define VOLA_CODEC_ERROR    -7  /* "Encode/Decode Error" */
#define VOLA_INVALID_HEADER -8  /* "Invalid Header" */
#define VOLA_NO_SUPPORT     -9  /* "No Support" */

/* Format codes of ImageInfo.format. */
#define VOLA_FORMAT_UNKNOWN -1
#define VOLA_FORMAT_TIFF     1
#define VOLA_FORMAT_TPX      2
#define VOLA_FORMAT_SGI      3
#define VOLA_FORMAT_BMP      4
#define VOLA_FORMAT_LBM      5
#define VOLA_FORMAT_FFD8     6

/* ---- Records ------------------------------------------------------------- */

/* What vola_get_image_info and vola_get_lbm_image_info report. */
typedef struct ImageInfo {
    int format;
    int width;
    int height;
    int samples_per_pixel;
    int bytes_per_sample;
    int bits_per_pixel;
    int palette_entries;
} ImageInfo;

/* What GetTIMInfo reports. */
typedef struct TimInfo {
    int width;
    int height;
    int bitsPerPixel;
    int clutEntries;
    int x;
    int y;
    int clutWidth;
    int clutHeight;
    int clutX;
    int clutY;
    int flags;
} TimInfo;

/* One ILBM picture. Passed by value to the writers and dumps, so the field
 * order and widths are part of the interface. clut and pixels are allocated
 * by the readers with calloc and released by the caller with free. */
typedef struct LBMImage {
    char id[4];
    int32_t fileLength;
    char fileType[4];
    char bmhdId[4];
    int32_t chunkSize;
    uint16_t width;
    uint16_t height;
    int16_t xoffset;
    int16_t yoffset;
    uint8_t numberofplanes;
    uint8_t mask;
    uint8_t encoding;
    uint8_t padding;
    uint16_t transparent;
    uint8_t xaspectratio;
    uint8_t yaspectratio;
    int16_t pagewidth;
    int16_t pageheight;
    char clutId[4];
    int32_t clutLength;
    unsigned char *clut;
    char bodyId[4];
    int32_t bodyLength;
    unsigned char *pixels;
} LBMImage;

/* ---- Exported data ------------------------------------------------------- */

/* Status of the most recent vola_ reader or writer; 0 at load. */
extern VOLA_API int vola_errno;
/* The one image-information record; NULL until the first information call. */
extern VOLA_API ImageInfo *file_desc;

/* ---- Status and utilities ------------------------------------------------ */

VOLA_API const char *vola_error_string(int code);
VOLA_API void vola_print_error(const char *prefix, int code);
VOLA_API intptr_t array_to_pointer(intptr_t value);

/* ---- Image information --------------------------------------------------- */

VOLA_API ImageInfo *vola_get_image_info(const char *path);
VOLA_API ImageInfo *vola_get_lbm_image_info(const char *path);
VOLA_API const char *GetTIMInfo(const char *path, TimInfo *info);

/* ---- Sample-layout converters (source, destination, count) -------------- */

VOLA_API void duplicate_8_16_1(const void *src, void *dst, int count);
VOLA_API void duplicate_16_16(const void *src, void *dst, int count);
VOLA_API void duplicate_8_16_4(const void *src, void *dst, int count);
VOLA_API void lut_16_8_1(const void *src, void *dst, int count);
VOLA_API void lut_16_8_4(const void *src, void *dst, int count);

/* ---- Pixel arrays of 32-bit words ---------------------------------------- */

VOLA_API void vola_scale(uint32_t *dst, int dw, int dh,
                         const uint32_t *src, int sw, int sh);
VOLA_API void CopyTIMImage(const uint32_t *src, int ss, int sx, int sy, int sw, int sh,
                           uint32_t *dst, int ds, int dx, int dy, int dw, int dh);
VOLA_API void ClearTIMArea(uint32_t *pixels, int width, int height);

/* ---- TIM (message style) ------------------------------------------------- */

VOLA_API const char *ReadTIMwithCLUT(const char *path, int *flags, void *clut,
                                     uint32_t *pixels, int width, int height);
VOLA_API const char *ReadTimWithOutCLUT(const char *path, uint32_t *pixels);
VOLA_API const char *ReadTIM(const char *path, uint32_t *pixels,
                             unsigned char *indices, uint32_t *clut);
VOLA_API const char *WriteTIM(const char *path, const void *pixels, int width, int height,
                              int x, int y, int mode, unsigned int stp,
                              const uint32_t *clut, int clutX, int clutY);
VOLA_API const char *UpdateTIMposition(const char *path, int x, int y,
                                       int clutX, int clutY);

/* ---- Windows BMP --------------------------------------------------------- */

VOLA_API int vola_read_bmp(const char *path, void *pixels, int unused,
                           int samples_per_pixel, int bytes_per_sample,
                           unsigned char *indices, unsigned char *palette);
VOLA_API int vola_write_bmp(const char *path, const unsigned char *indices, int row_step,
                            int bits_per_pixel, int samples_per_pixel, int bytes_per_sample,
                            int width, int height,
                            const unsigned char *palette, int palette_entries);

/* ---- TPX ----------------------------------------------------------------- */

VOLA_API int vola_read_tpx(const char *path, void *pixels, int row_length,
                           int samples_per_pixel, int bytes_per_sample);
VOLA_API int vola_write_tpx(const char *path, const void *pixels, int row_length,
                            int file_samples_per_pixel,
                            int samples_per_pixel, int bytes_per_sample,
                            int width, int height, int field);

/* ---- SGI RGB ------------------------------------------------------------- */

VOLA_API int vola_read_rgb(const char *path, void *pixels, int buffer_width,
                           int samples_per_pixel, int bytes_per_sample);
VOLA_API int vola_write_rgb(const char *path, const void *pixels, int buffer_width,
                            int channels, int bytes_per_channel,
                            int samples_per_pixel, int bytes_per_sample,
                            int width, int height);

/* ---- TIFF ---------------------------------------------------------------- */

VOLA_API int vola_read_tif(const char *path, void *pixels, int buffer_width,
                           int samples_per_pixel, int bytes_per_sample,
                           unsigned char *indices, unsigned char *palette);
VOLA_API int vola_write_tif(const char *path, const void *pixels, int buffer_width,
                            int samples_per_pixel, int bytes_per_sample,
                            int buffer_samples_per_pixel, int buffer_bytes_per_sample,
                            int width, int height);
VOLA_API int vola_write_tif_color_index(const char *path, const unsigned char *indices,
                                        int row_stride, int bits_per_index,
                                        int unused1, int unused2,
                                        int width, int height,
                                        const unsigned char *palette);

/* ---- IFF ILBM ------------------------------------------------------------ */

VOLA_API signed char ReadLBMHeader(FILE *stream, LBMImage *image);
VOLA_API signed char ReadLBMClut(FILE *stream, LBMImage *image);
VOLA_API signed char ReadLBMPixelData(FILE *stream, LBMImage *image);
VOLA_API signed char ReadLBM(const char *path, LBMImage *image);

VOLA_API void WriteLBMHeader(FILE *stream, LBMImage image);
VOLA_API void WriteLBMClut(FILE *stream, LBMImage image);
VOLA_API int WriteLBMPixelData(FILE *stream, LBMImage image);

VOLA_API void PrintLBMHeader(LBMImage image);
VOLA_API void PrintLBMClut(LBMImage image);
VOLA_API void PrintLBMPixelData(LBMImage image);

VOLA_API int vola_read_lbm(const char *path, void *pixels, int unused,
                           int samples_per_pixel, int bytes_per_sample,
                           unsigned char *indices, unsigned char *palette);
VOLA_API int vola_write_lbm(const char *path, const unsigned char *indices, int unused,
                            int planes, int samples_per_pixel, int bytes_per_sample,
                            int width, int height,
                            const unsigned char *palette, int palette_entries);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VOLA_H */
