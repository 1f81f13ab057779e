#ifndef NORVA_TOOLS_OUTPUT_FOLDER_H
#define NORVA_TOOLS_OUTPUT_FOLDER_H

#include <string>
#include <vector>

namespace norva_tools {

/** Makes a file-size limit fail the write that meets it (EFBIG, "File too large") instead of ending the tool. */
void FailWritesAtFileSizeLimit();

/**
 * For tests: `hook` is called with the path of each entry that an OutputFolder's commit is about to move into a
 * folder that exists (the files, and the folders new there); an errno it returns fails that entry as the system
 * would, 0 lets it move. It is called too with the path of the move's record (".norva-move-in" in the temporary
 * folder) before the record is written, an errno then failing the move before anything moved, and with the path the
 * record takes once every entry has arrived (".norva-moved-in"), where what it returns is not looked at. Null for
 * none.
 */
void SetMoveInHook(int (*hook)(const std::string &dst));

/**
 * For tests: `hook` is called with the folder's path when an OutputFolder's commit finds another run moving its files
 * into the same folder, before it waits for that run to end. Null for none.
 */
void SetFolderBusyHook(void (*hook)(const std::string &folder));

/** The name of a signal as a tool's closing line gives it: "SIGINT", "SIGPIPE", "SIGRTMIN+2". */
std::string SignalName(int s);

/**
 * Where a tool writes its results so that a run that fails leaves nothing: the files go into a temporary folder,
 * which is given the target's name (or whose files are moved into the target) once the run is done, and which is
 * removed otherwise, together with the parent folders it had to create. An empty folder the output replaces and a
 * file it replaces pass their permission bits, ACLs, owner and group on to what takes their place; where the process
 * cannot give their owner and group (it is not root), the folder is kept and filled and the file gets the new
 * content (see QOR_CreateFile), so that the output never changes who owns them. The target is checked before any
 * work: a link that leads nowhere or loops, a file of its name (a FIFO, a device), a path the system does not take or a
 * parent that cannot be written are refused at once. Files added to a folder move in one run at a time (a lock of the
 * folder that readers never take), and what a run killed while it moved them left there is taken back by the next
 * run into that folder (see create()).
 */
class OutputFolder {
public:
    enum Kind {
        /** The run's own folder: the target must not exist, or be an empty folder. */
        NEW_FOLDER,
        /** Files added to a folder that may exist and hold others; a file of the same name is replaced. */
        ADD_TO_FOLDER,
    };

    /**
     * `tool` names the temporary folder, "<target>.<tool>-unfinished-XXXXXX" beside a new folder or
     * "<tool>-unfinished-XXXXXX" inside the folder files are added to: what a run killed by SIGKILL leaves there.
     */
    explicit OutputFolder(std::string target, Kind kind = NEW_FOLDER, std::string tool = "norva");
    /** Removes what the run wrote unless it was committed. */
    ~OutputFolder();
    OutputFolder(const OutputFolder &) = delete;
    OutputFolder &operator=(const OutputFolder &) = delete;

    /** The folder as given (without trailing slashes). */
    const std::string &target() const { return target_; }
    /** Where the run writes until it is done. */
    const std::string &path() const { return temp_; }

    /**
     * Checks the target and creates the temporary folder; false with the reason in *why. Files added to a folder:
     * what runs of this tool that were killed left there first ("<tool>-unfinished-XXXXXX" that no run holds) is
     * taken back and removed, or named where it cannot be, on standard error.
     */
    bool create(std::string *why);
    /**
     * Checks, after create() and before any work, that the files the output will add (named relative to the target)
     * can take their place: no folder stands where a file goes, and an earlier file that will be written in place
     * (see MoveIn in move_in.cpp) is opened as that writing will open it (a file the process may not
     * write, or may write but not read, is refused). False with the path and the reason in *why.
     */
    bool checkReplaced(const std::vector<std::string> &names, std::string *why);
    /**
     * Gives the output its place, all of it or nothing (what arrived is taken back when the rest cannot arrive, or
     * a stop came: norva_files::RequestStop); false with the reason and what the target holds then in *why, the
     * output then removed.
     */
    bool commit(std::string *why);
    /** After a failed commit(): what the target holds ("nothing was moved into ...", or the files of a mix). */
    const std::string &left() const { return left_; }
    /** True when the temporary folder no longer has its name (moved or removed during the run). */
    bool gone() const;

private:
    bool makeParents(const std::string &path);
    void discard();

    std::string target_;
    Kind kind_;
    std::string tool_;
    /** Where the output goes: the target, or the folder it links to. */
    std::string path_;
    std::string temp_;
    /** The temporary folder lies inside the target (files added to a folder that exists), not beside it. */
    bool inside_ = false;
    /** The output replaces an empty folder of the target's name, whose permissions it takes. */
    bool replaces_ = false;
    std::vector<std::string> created_;
    std::string left_;
    /** The temporary folder, open: what it holds is removed wherever it was moved to. */
    int tempFd_ = -1;
};

} // namespace norva_tools

#endif
