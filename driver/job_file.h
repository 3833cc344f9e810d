// Reading vbox_job.xml into the job record and reviewing it: what kelvane
// --check-job prints about the file and what a run logs and ends with are one
// and the same list, so the check and the run cannot disagree.
#ifndef KELVANE_DRIVER_JOB_FILE_H
#define KELVANE_DRIVER_JOB_FILE_H

#include <string>
#include <vector>

#include "hypervisor/vbox_job.h"

// One thing found in a job file. Errors make the job unable to work as written: the
// run ends at once with ERR_XML_PARSE; warnings and notes are reported and the job runs.
struct JOB_FINDING {
    enum Severity { ERROR, WARNING, NOTE };
    Severity severity;
    int line;    // 0: about the whole job
    int column;  // 0: not known
    std::string text;
};

struct JOB_FILE_REVIEW {
    std::string path;       // the file as messages name it
    std::string text;       // what was read of it
    bool complete = false;  // the job's reader reached </vbox_job>
    std::vector<JOB_FINDING> findings;

    void add(JOB_FINDING::Severity severity, int line, const std::string& text, int column = 0);
    int count(JOB_FINDING::Severity severity) const;
    // "path:line:column: error: text", the parts not known left out.
    std::string show(const JOB_FINDING& finding) const;
    // The findings in line order, the whole job's last.
    std::vector<JOB_FINDING> in_order() const;
    // One line for the client when the run ends: the first error, and how many more.
    std::string finish_message() const;
};

// Reads the job file at path into job and reviews it. memory_option is the
// "--memory_size_mb" value of the run (0 for none, and for the check): when it
// replaces the job's memory size, that value is what must be acceptable.
// 0 when the review found no error; ERR_FOPEN when the file cannot be opened;
// ERR_XML_PARSE for any other error (the findings say which).
int read_job_file(const std::string& path, VBOX_JOB& job, JOB_FILE_REVIEW& review,
                  double memory_option = 0);

// The run's reading of the slot's vbox_job.xml (resolved through the client's file
// names): every finding is logged, and message gets the line the job finishes with
// when the result is not 0 (the same results as read_job_file).
int load_job_file(VBOX_JOB& job, double memory_option, std::string& message);

// Edits (case aside) that turn a into b.
size_t edit_distance(const std::string& a, const std::string& b);
// Whether a name that far from a known one (in edits) is a slip of the pen.
bool near_miss(const std::string& name, size_t distance);

// Line of the first start tag of name in text, or 0.
int first_line_of(const std::string& text, const std::string& name);

#endif
