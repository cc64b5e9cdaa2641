/* libevrec.so: Common Base Event records for the service log.
 *
 * The constructors return heap objects whose first field is a table of the
 * object's own operations (`fp`).  Setters copy the texts they are given and
 * return 0, or -1 when memory runs out (the object is then unchanged).
 * Attaching an object to another hands it over: destroying an event releases
 * its component identification, situation (with its situation type) and
 * extended-data elements.
 *
 * Rendering follows the element and attribute names of the Common Base Event
 * 1.0.1 XML format, attributes in canonical (sorted) order, and escapes every
 * text so that one event is one well-formed line of XML.
 */
#ifndef EVREC_H
#define EVREC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEVT_EXPORT __attribute__((visibility("default")))

/* Situation kinds accepted by zevt_situationTypeConstr. */
#define ZEVT_REPORT_SITUATION 3

/* Results of the rendering and text calls besides a length. */
#define ZEVT_ERROR_INVALID (-1)

typedef struct zevt_CommonBaseEvent zevt_CommonBaseEvent;
typedef struct zevt_ComponentIdentification zevt_ComponentIdentification;
typedef struct zevt_SituationType zevt_SituationType;
typedef struct zevt_Situation zevt_Situation;
typedef struct zevt_ExtendedDataElement zevt_ExtendedDataElement;

typedef struct zevt_CommonBaseEventOps {
    int (*setGlobalInstanceId)(zevt_CommonBaseEvent *event, const char *id);
    int (*setCreationTime)(zevt_CommonBaseEvent *event, const char *time);
    int (*setMsg)(zevt_CommonBaseEvent *event, const char *msg);
    int (*setSeverity)(zevt_CommonBaseEvent *event, int16_t severity);
    int16_t (*getSeverity)(const zevt_CommonBaseEvent *event);
    /* Takes the object; a previously attached different one is destroyed. */
    int (*setSourceComponentId)(zevt_CommonBaseEvent *event, zevt_ComponentIdentification *id);
    int (*setSituation)(zevt_CommonBaseEvent *event, zevt_Situation *situation);
    /* Copies the array and takes the elements; earlier elements that are not
     * in the new array are destroyed. */
    int (*setExtendedDataElements)(zevt_CommonBaseEvent *event, zevt_ExtendedDataElement **elements,
                                   size_t count);
} zevt_CommonBaseEventOps;

struct zevt_CommonBaseEvent {
    const zevt_CommonBaseEventOps *fp;
    char *globalInstanceId; /* null: attribute left out */
    char *creationTime;
    char *msg;
    int16_t severity;
    int32_t severitySet; /* 1 once setSeverity ran */
    zevt_ComponentIdentification *sourceComponentId;
    zevt_Situation *situation;
    zevt_ExtendedDataElement **extendedDataElements;
    size_t extendedDataElementCount;
};

typedef struct zevt_ComponentIdentificationOps {
    int (*setLocationType)(zevt_ComponentIdentification *id, const char *text);
    int (*setLocation)(zevt_ComponentIdentification *id, const char *text);
    int (*setComponent)(zevt_ComponentIdentification *id, const char *text);
    int (*setSubComponent)(zevt_ComponentIdentification *id, const char *text);
    int (*setComponentIdType)(zevt_ComponentIdentification *id, const char *text);
    int (*setComponentType)(zevt_ComponentIdentification *id, const char *text);
    int (*setProcessId)(zevt_ComponentIdentification *id, const char *text);
} zevt_ComponentIdentificationOps;

struct zevt_ComponentIdentification {
    const zevt_ComponentIdentificationOps *fp;
    char *component;
    char *componentIdType;
    char *componentType;
    char *location;
    char *locationType;
    char *processId;
    char *subComponent;
};

typedef struct zevt_SituationTypeOps {
    int (*setReasoningScope)(zevt_SituationType *type, const char *text);
    int (*setReportCategory)(zevt_SituationType *type, const char *text);
} zevt_SituationTypeOps;

struct zevt_SituationType {
    const zevt_SituationTypeOps *fp;
    int32_t kind;
    char *reasoningScope;
    char *reportCategory;
};

typedef struct zevt_SituationOps {
    int (*setCategoryName)(zevt_Situation *situation, const char *text);
    /* Takes the object; a previously attached different one is destroyed. */
    int (*setSituationType)(zevt_Situation *situation, zevt_SituationType *type);
} zevt_SituationOps;

struct zevt_Situation {
    const zevt_SituationOps *fp;
    char *categoryName;
    zevt_SituationType *situationType;
};

typedef struct zevt_ExtendedDataElementOps {
    int (*setName)(zevt_ExtendedDataElement *element, const char *text);
    int (*setType)(zevt_ExtendedDataElement *element, const char *text);
    /* Copies the array and every text; a null text is kept as an empty one. */
    int (*setValues)(zevt_ExtendedDataElement *element, const char *const *values, size_t count);
} zevt_ExtendedDataElementOps;

struct zevt_ExtendedDataElement {
    const zevt_ExtendedDataElementOps *fp;
    char *name;
    char *type;
    char **values;
    size_t valueCount;
};

/* Constructors: a new empty object, or null when memory runs out. */
ZEVT_EXPORT zevt_CommonBaseEvent *zevt_commonBaseEventConstr(void);
ZEVT_EXPORT zevt_ComponentIdentification *zevt_componentIdentificationConstr(void);
/* Only ZEVT_REPORT_SITUATION is known; *status (when not null) receives 0,
 * or ZEVT_ERROR_INVALID with a null result for another kind or no memory. */
ZEVT_EXPORT zevt_SituationType *zevt_situationTypeConstr(int32_t kind, int32_t *status);
ZEVT_EXPORT zevt_Situation *zevt_situationConstr(void);
ZEVT_EXPORT zevt_ExtendedDataElement *zevt_extendedDataElementConstr(void);

/* Destructors accept null.  An event takes everything attached to it. */
ZEVT_EXPORT void zevt_commonBaseEventDestr(zevt_CommonBaseEvent *event);
ZEVT_EXPORT void zevt_componentIdentificationDestr(zevt_ComponentIdentification *id);
ZEVT_EXPORT void zevt_situationTypeDestr(zevt_SituationType *type);
ZEVT_EXPORT void zevt_situationDestr(zevt_Situation *situation);
ZEVT_EXPORT void zevt_extendedDataElementDestr(zevt_ExtendedDataElement *element);

/* Writes a new globally unique identifier ("CE" and 32 upper-case hex
 * digits, a valid XML ID) with its terminator.  Returns its length, or
 * ZEVT_ERROR_INVALID when the buffer is null or smaller than 35 bytes. */
ZEVT_EXPORT int zevt_generateGUID(char *buffer, size_t size);

/* Writes the current UTC time as an XML dateTime with microseconds
 * ("2026-12-20T06:30:00.123456Z", 27 characters) and its terminator.
 * Returns its length, or ZEVT_ERROR_INVALID when it does not fit. */
ZEVT_EXPORT int zevt_getCurrentTimeUTC(char *buffer, size_t size);

/* Renders the event as one line of canonical XML, without a line end, and
 * its terminator.  Returns the text's length (0 or more).  When the buffer
 * holds fewer than length + 1 bytes the result is minus the number of bytes
 * needed (always below -1) and the buffer holds an empty text (when size is
 * not 0).  A null event or a null buffer with a size gives
 * ZEVT_ERROR_INVALID.  With standalone 1 the root element declares every
 * namespace prefix the line uses, so each line is a document by itself;
 * with 0 the declarations are left to an enclosing document. */
ZEVT_EXPORT int zevt_commonBaseEventToCanonicalXMLString(const zevt_CommonBaseEvent *event, char *buffer,
                                                         size_t size, int standalone);

#ifdef __cplusplus
}
#endif

#endif
