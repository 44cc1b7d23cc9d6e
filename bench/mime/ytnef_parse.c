/* The work of tnef_parse done with libytnef: the same attachment lines
   (name, size, SHA-256) for a stream, and with --bench the parse + extract
   rate on a stream held in memory. libytnef reads streams only, so there is
   no write-back figure. */
#include <openssl/evp.h>
#include <mapi.h>
#include <mapidefs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <ytnef.h>

static double Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static unsigned char* ReadFile(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  *size = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* buf = malloc((size_t)*size + 1);
  if (fread(buf, 1, (size_t)*size, f) != (size_t)*size) *size = 0;
  fclose(f);
  return buf;
}

/* The name the ytnef program gives an attachment: its long file name, else
   its title. */
static variableLength* NameOf(Attachment* a) {
  variableLength* v = MAPIFindProperty(&a->MAPI, PROP_TAG(PT_STRING8, PR_ATTACH_LONG_FILENAME));
  if (v != MAPI_UNDEFINED && v->size > 0) return v;
  return &a->Title;
}

static int NameLength(const variableLength* v) {
  int n = v->size;
  while (n > 0 && v->data[n - 1] == 0) --n;
  return n;
}

/* Every byte read once, the same loop as tnef_parse's. */
static unsigned long long Touch(const unsigned char* p, unsigned long long n) {
  unsigned long long sum = 0;
  for (unsigned long long i = 0; i < n; ++i) sum += p[i];
  return sum;
}

static unsigned long long ParseExtract(unsigned char* data, long size) {
  TNEFStruct tnef;
  TNEFInitialize(&tnef);
  unsigned long long seen = 0;
  if (TNEFParseMemory(data, size, &tnef) == 0) {
    for (Attachment* a = tnef.starting_attach.next; a; a = a->next) {
      variableLength* name = NameOf(a);
      seen += (unsigned long long)NameLength(name) +
              Touch(a->FileData.data, a->FileData.size > 0 ? (unsigned long long)a->FileData.size : 0);
    }
  }
  TNEFFree(&tnef);
  return seen;
}

int main(int argc, char** argv) {
  int bench = 0, repeat = 0, first = 1;
  for (; first < argc && !strncmp(argv[first], "--", 2); ++first) {
    if (!strcmp(argv[first], "--bench")) bench = 1;
    else if (!strcmp(argv[first], "--repeat") && first + 1 < argc) repeat = atoi(argv[++first]);
  }
  if (first >= argc) {
    fprintf(stderr, "usage: ytnef_parse [--bench [--repeat N]] FILE...\n");
    return 2;
  }
  unsigned long long sink = 0;
  for (int i = first; i < argc; ++i) {
    long size = 0;
    unsigned char* data = ReadFile(argv[i], &size);
    if (!data) return 1;
    if (bench) {
      int n = repeat > 0 ? repeat : 20;
      double t0 = Now();
      for (int r = 0; r < n; ++r) sink += ParseExtract(data, size);
      double s = Now() - t0;
      printf("file=%s size=%ld repeat=%d parse_extract_MB_per_s=%.1f\n", argv[i], size, n,
             (double)size * n / 1e6 / s);
    } else {
      TNEFStruct tnef;
      TNEFInitialize(&tnef);
      if (TNEFParseMemory(data, size, &tnef) != 0) fprintf(stderr, "%s: ytnef could not parse it\n", argv[i]);
      for (Attachment* a = tnef.starting_attach.next; a; a = a->next) {
        variableLength* name = NameOf(a);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(a->FileData.data, (size_t)(a->FileData.size > 0 ? a->FileData.size : 0), digest, &n,
                   EVP_sha256(), NULL);
        printf("%.*s\t%d\t", NameLength(name), (const char*)name->data, a->FileData.size > 0 ? a->FileData.size : 0);
        for (unsigned int k = 0; k < n; ++k) printf("%02x", digest[k]);
        printf("\n");
      }
      TNEFFree(&tnef);
    }
    free(data);
  }
  return sink == 42 ? 3 : 0;
}
