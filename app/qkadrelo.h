#pragma once
// The main window: the form, the settings binding, the file list, and the two passes.

#include <functional>
#include <memory>

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QSize>
#include <QString>
#include <QThread>

class QCloseEvent;
class QFileInfo;
class QLabel;
class QMenu;
class QTreeWidgetItem;
class QProgressBar;
class QShortcut;
class QStatusLabel;
class QToolButton;
class QTreeWidget;
class QFileTreeItem;
class XFileWorker;
class XPath;

namespace Ui {
class QKadrelo;
}

class QKadrelo : public QMainWindow
{
    Q_OBJECT

public:
    explicit QKadrelo(QWidget *parent = nullptr);
    ~QKadrelo() override;

    /// Seam for tests: replaces the folder chooser dialog (parent, caption, start folder).
    static std::function<QString(QWidget *, const QString &, const QString &)> folderChooser;
    /// Seam for tests: replaces the chooser of a file to save (parent, caption, start path);
    /// empty when cancelled.
    static std::function<QString(QWidget *, const QString &, const QString &)> saveFileChooser;
    /// Seam for tests: replaces the modal warning box that refuses a search or a pass (parent,
    /// title, text).
    static std::function<void(QWidget *, const QString &, const QString &)> warningBox;
    /// Seam for tests: sees each pass's worker after it is connected and before the pass is
    /// requested (for example to hold the worker on a row).
    static std::function<void(XFileWorker *)> workerCreated;

signals:
    void send_prepare(QTreeWidget *);
    void send_execute(QTreeWidget *, int iCount);
    void send_undo(const QString &strJournal);

public slots:
    void on_start_prepare_all();
    void on_start_prepare(QFileTreeItem *item);
    void on_finish_prepare(QFileTreeItem *item, int iCode, QString strInfo);
    void on_finish_prepare_all(int iSuccess, int iFail, int iIgnore);
    void on_start_execute_all();
    void on_start_execute(QFileTreeItem *item);
    void on_finish_execute(QFileTreeItem *item, int iCode, QString strInfo);
    void on_finish_execute_all(int iSuccess, int iFail, int iIgnore);
    /// The walk of the library's index before a pass under SkipInLibrary, and why the index
    /// cannot be used as it is.
    void on_index_progress(qint64 iFiles);
    void on_index_problem(const QString &strProblem);
    // qkadrelo_undo.cpp: undo of a tidy, run by the worker like a pass.
    void on_start_undo_all(int iCount, const QString &strInfo);
    void on_undo_step(int iIndex, int iCount, const QString &strWhat, const QString &strPath,
                      const QString &strFrom, int iCode, const QString &strInfo);
    void on_finish_undo_all(int iUndone, int iFailed, int iRefused, int iFolders);

private slots:
    void on_aboutMe_triggered();
    void on_tbSelSrcPath_clicked();
    void on_tbFindFile_clicked();
    void on_tbSelDstPath_clicked();
    void on_leFilterText_textChanged(QString newtext);
    void on_cbLimitDepth_stateChanged(int iState);
    void on_sbPathDepth_valueChanged(int index);
    void on_cbMoreFileTypes_stateChanged(int iState);
    void on_cbPathRuleTime_currentIndexChanged(int index);
    void on_cbFileNameRule_currentIndexChanged(int index);
    void on_tbPreview_clicked();
    void on_tbTimeShifts_clicked();
    /// Adds "这张照片的实际拍摄时间是…" to the context menu of a row with a capture time.
    void add_time_shift_action(QMenu *menu, QTreeWidgetItem *item);
    void on_tbTidy_clicked();

protected:
    void closeEvent(QCloseEvent *event) override;
    /// The file list's tooltips, made when asked rather than stored per cell.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    /// The tooltip of a cell of the file list: which time named the folder (columns 2 and 6),
    /// the failure reason (column 9 of a failed row), else the full text of a cut-off cell.
    QString cell_tooltip(const QPoint &viewportPos) const;
    /// The tooltip of a row's 状态 cell (column 9), also shown by the row's outcome mark.
    QString result_tooltip(const QFileTreeItem *row) const;
    // qkadrelo.cpp: form, settings binding, search and list.
    void init_view();
    /// Asks the worker thread to end once it has handled the requests already sent to it.
    void quit_worker_thread();
    void load_settings();
    /// The window's size and the list's column widths from the settings, where they hold any.
    void restore_layout();
    /// The same into the settings, only where they differ from the form's own.
    void keep_layout();
    QSize formSize;               ///< the window's size as the form makes it
    QList<int> formColumnWidths;  ///< the list's column widths as the form makes them
    void sync_settings(bool toRecord);
    /// Copies the form into the record and lists the source folder again. When the source
    /// folder cannot be searched, the list stays empty, the status line says why and so does
    /// the returned text (empty when the search ran).
    QString refresh_file_list(std::function<void()> then = {});
    /// What the last search could not handle: how many entries, and the first one as shown.
    int searchProblemCount = 0;
    QString firstSearchProblem;
    /// True while the status line shows why the last search did not run or was incomplete.
    bool statusShowsSearchProblem = false;
    /// The search runs on a thread of its own; its rows join the list in batches from the event
    /// loop, so a big tree never holds the window up. A small tree is listed before the call
    /// that starts the search returns. then runs once the rows are listed and filtered.
    struct SearchRun;
    std::shared_ptr<SearchRun> searchRun;
    class SearchThread;
    std::unique_ptr<SearchThread> searchThread;
    class QTimer *searchTimer = nullptr;
    std::function<void()> afterSearch;
    /// Ends the running search, if any, dropping its rows not listed yet.
    void cancel_search();
    /// Adds the rows the search has found since the last call; ends the search when it is done.
    void take_search_rows();
    void finish_search();
    /// Sorting by a column header: the column (-1: the search's own order) and its direction.
    /// A new search keeps the rows it finds again in the order shown, so that a pass, which
    /// handles the rows in the list's order, goes in the order the user sees.
    int sortColumn = -1;
    Qt::SortOrder sortOrder = Qt::AscendingOrder;
    void on_header_clicked(int column);
    /// Sorts the rows by sortColumn on the search's thread and shows them in that order.
    void sort_rows();
    struct SortJob;
    std::shared_ptr<SortJob> sortJob; ///< the sort running, if any
    /// Takes the sorted order once the sort is done and shows the rows in it.
    void take_sorted_rows();
    /// Waits for a running sort and takes its order (the rows are shown in it from the event
    /// loop).
    void wait_for_sort();

    // qkadrelo_filter.cpp: the name filter and the library pane's folder over the rows.
    /// The name filter (and the folder chosen in the library pane) over every row: the list is
    /// made to hold the rows they let through, in list order. A small list follows before the
    /// call returns, a big one from the event loop in slices. then runs once the list follows.
    /// With reorder the list's rows are replaced even when the same ones pass (a sort).
    void apply_name_filter(const QString &filter, std::function<void()> then = {}, bool reorder = false);
    struct FilterJob;
    std::shared_ptr<FilterJob> filterJob; ///< the filter being applied, if any
    /// Goes on with the running filter for about budgetMs: matches, then takes the list's rows
    /// out, then puts the passing ones back in batches.
    void filter_slice(int budgetMs);
    /// Drops the running filter and its then (the rows are replaced).
    void drop_filter();
    /// Whether a row passes the name filter and the library pane's folder.
    bool row_passes(const QTreeWidgetItem *item, const QString &filter, bool anyFolder) const;
    /// The list's rows as they are now, in order.
    QList<QTreeWidgetItem *> list_rows() const;
    /// Every row of the last search in list order (the search's or the sort's). The list holds
    /// only those the filter lets through: rows filtered out are taken out of it, not hidden,
    /// as the view keeps a hidden row as a persistent index and looks every row up among them
    /// at each layout, and relays every row out at each change of one.
    QList<QTreeWidgetItem *> allRows;
    int shownCount = 0;         ///< rows the filter lets through
    /// The filter and folder the list follows, and whether it holds exactly the rows of allRows
    /// that they let through (false while a filter is applied or rows wait for one).
    QString appliedFilter;
    QString appliedFolder;
    bool listFollows = true;
    /// Rows a search found while a filter was being applied, not yet matched by any.
    bool rowsWaiting = false;
    /// Columns 2 to 8 of a row: the facts the worker published for it.
    void fill_row_from_record(QFileTreeItem *item);
    /// Column 9 of an executed row: the result text, red for a failure, black otherwise.
    void set_row_result(QFileTreeItem *item, int iCode, const QString &strInfo);
    bool searching = false;
public:
    /// Every row of the last search in list order, the ones filtered out of the list included.
    const QList<QTreeWidgetItem *> &rows() const { return allRows; }
private:

    // qkadrelo_workflow.cpp: the path fields' dropped and recent folders.
    /// The last ten folders of each path field, newest first, kept in the state folder
    /// ($XDG_STATE_HOME/kadrelo/recent-folders.json) and never in Kadrelo.cfg.
    QStringList recentFolders[2];
    class QMenu *recentMenus[2] = {nullptr, nullptr};
    /// The field of a side: 0 the source, 1 the destination.
    class QLineEdit *path_field(int side) const;
    void init_path_fields();
    void load_recent_folders();
    /// Puts folder first among the side's recent folders and keeps them.
    void remember_folder(int side, const QString &folder);
    void fill_recent_menu(int side);
    /// A drag or drop over a path field: a folder is taken, anything else refused.
    bool path_field_event(int side, QEvent *event);
public:
    /// The file that keeps the recent folders.
    static QString recent_folders_file();
private:

    // qkadrelo_workflow.cpp: the passes.
    /// False, with the user told why and nothing started, when the source cannot be searched.
    bool start_pass(std::function<void()> request);
    /// The pass's worker, rows and progress, once its search has listed the rows.
    void begin_pass();
    /// Drops the last pass's worker (deleted in its own thread) and makes a new one there.
    void replace_worker();
    /// Hands the connected worker to the test seam and starts the worker thread if needed.
    void start_worker();
    /// The text refusing a tidy into dstPath, or empty when the destination can take one.
    static QString destination_problem(const QString &dstPath);
    /// The pass-finished status text, with the entries the search could not list when any.
    QString with_search_problems(const QString &status) const;
    /// What the library's index reported during the running pass, kept for its last status.
    QString indexProblem;

    // qkadrelo_undo.cpp.
    /// The about menu's undo: names the tidy it would undo and asks first, default no.
    void confirm_undo();
    /// Undoes journal (empty: the newest one not undone yet) in the worker thread.
    void start_undo(const QString &journal);
    /// The tidy's summary box, with "撤销" beside its confirm button when the pass has a journal.
    void show_tidy_summary(QString text);
    /// Writes every skipped and failed row of the last tidy with its reason into a
    /// tab-separated file; the error text, or empty when written.
    QString save_unfinished_rows(const QString &file) const;
    /// The about menu's undo entry: enabled when no pass runs and a journal can be undone.
    void update_undo_action();
    class QAction *undoAction = nullptr;
    QString undoInfo;   ///< why the running undo could not start, shown in its summary
    /// Rows of the list by their listed name, for the undo's results.
    QMultiHash<QString, QFileTreeItem *> undoRows;
    void index_undo_rows(int from, const QString &journal);
    /// The row that lists path, or null.
    QFileTreeItem *undo_row(const QString &path) const;

    /// What the library will look like after the previewed tidy, beside the list.
    class QPicturePane *picturePane = nullptr; ///< the picture beside the list
    class QLibraryPane *libraryPane = nullptr;
    QMenu *aboutMenu;
    QStatusLabel *statusLabel;
    QThread workerThread;
    XFileWorker *worker;
    Ui::QKadrelo *ui;

    // Beyond the form: pass state kept by the workflow (qkadrelo_workflow.cpp).
    QProgressBar *progressBar = nullptr;
    /// "lbCounts" in the status bar: how many files the search found, and what the last
    /// preview expects or the last tidy did with them.
    QLabel *countsLabel = nullptr;
    /// Rows of the running pass by what became of them (a preview: by its expectation).
    struct PassCounts {
        int iTransfer = 0, iRename = 0, iOverwrite = 0, iSkip = 0, iFail = 0;
        int iDone = 0, iFailed = 0, iSkipped = 0;
    } passCounts;
    void count_row(const QFileTreeItem *item, int iCode, bool executed);
    /// The counts of the list and of the pass that has just ended (none: the search's only).
    void show_counts(int passMode);
    int listedRows = 0;         ///< rows the last search listed
    int countsMode = -1;        ///< what show_counts last showed
    bool passCounting = false;  ///< a preview or tidy (not an undo) is counting its rows
    bool passRunning = false;
    /// A finished row waiting to be written into the list (rows are painted in batches).
    struct FinishedRow {
        QFileTreeItem *item;
        int iCode;
        QString strInfo;
        bool executed;
    };
    QList<FinishedRow> finishedRows;
    class QTimer *rowTimer = nullptr; ///< writes finishedRows shortly after they arrive
    int passTotal = 0;                ///< rows of the running pass
    int passHandled = 0;              ///< rows of the running pass the worker has finished
    QString rowStatus; ///< status text of the newest started row, not shown yet
    /// The newest started row of a pass and its status prefix, when its text is not made yet.
    QFileTreeItem *rowStatusItem = nullptr;
    QString rowStatusPrefix;
    void show_row_start(const QString &prefix, QFileTreeItem *item);
    QList<QFileTreeItem *> visible_rows();
    static QString listed_path(const QFileTreeItem *item);
    void lock_pass_controls(bool locked);
    void show_row_status(const QString &text);
    void schedule_row_write();
    void queue_finished_row(QFileTreeItem *item, int iCode, const QString &strInfo, bool executed);
    void write_finished_rows(int budgetMs);
    /// Tells the list that the rows from first to last (list order) changed.
    void rows_changed(QFileTreeItem *first, QFileTreeItem *last);
    void end_pass();
    /// Shows the stop button and arms Esc for the pass or undo that starts.
    void arm_stop(bool shown);
    /// The stop button, Esc and a close during a pass: the worker ends the pass after the file
    /// in hand. With closing, the window closes itself once the pass has ended.
    void stop_pass(bool closing);
    QToolButton *stopButton = nullptr; ///< "停止" beside the progress bar, shown during a pass
    QShortcut *stopShortcut = nullptr; ///< Esc, active during a pass only
    bool stopRequested = false;        ///< the running pass was asked to stop
    bool closeAfterPass = false;       ///< the window was closed during the running pass
    bool filling = false; ///< true while load_settings fills the form: change handlers do nothing
};
