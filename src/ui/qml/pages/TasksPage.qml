import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio
import Veltrio.Core
import "../components"

// The task center: scheduled tasks with their controls above, the gateway's background runs
// below. `Screens.tasks` decides every text and enabled state.
Item {
    id: page
    objectName: "tasksPage"
    readonly property var vm: Screens.tasks
    readonly property var texts: vm ? vm.texts : null
    readonly property int margin: width < 640 ? 16 : 28
    function t(key) { return texts && texts[key] !== undefined ? texts[key] : "" }

    Component.onCompleted: if (vm) vm.opened()

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 2 * page.margin
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: Math.max(page.margin, (flick.width - width) / 2)
            y: page.margin
            width: Math.min(flick.width - 2 * page.margin, 1040)
            spacing: 18

            TaskPageHeader {
                title: page.t("title")
                subtitle: page.t("subtitle")
            }

            TaskPanelCard {
                objectName: "scheduledPanel"
                Layout.fillWidth: true
                title: page.t("scheduledTasks")
                header: [
                    TaskPill {
                        objectName: "scheduledCountPill"
                        text: page.vm ? page.vm.countText : "0/0"
                        tone: page.vm && page.vm.allEnabled ? "green" : "grey"
                    },
                    TaskIconButton {
                        objectName: "refreshScheduledButton"
                        iconName: "refresh"
                        tooltip: page.t("refresh")
                        enabled: page.vm ? page.vm.mayManage : false
                        onClicked: page.vm.refresh()
                    },
                    TaskButton {
                        objectName: "addTaskButton"
                        kind: "tonal"
                        compact: true
                        iconName: "plus"
                        text: page.t("add")
                        enabled: page.vm ? page.vm.mayManage && !page.vm.creating : false
                        onClicked: {
                            page.vm.clearCreateError()
                            createDialog.openFresh()
                        }
                    }
                ]

                TaskWarningBanner {
                    objectName: "taskBanner"
                    visible: text.length > 0
                    text: page.vm ? page.vm.bannerText : ""
                    detail: page.vm ? page.vm.bannerDetail : ""
                    detailsLabel: page.t("errorDetails")
                    hideDetailsLabel: page.t("errorHideDetails")
                }
                TaskEmptyState {
                    objectName: "scheduledEmpty"
                    visible: scheduledRepeater.count === 0
                    icon: "calendar"
                    title: page.t("noScheduledTasks")
                    explanation: page.t("noScheduledTasksDetail")
                }
                Repeater {
                    id: scheduledRepeater
                    model: page.vm ? page.vm.scheduledTasks : null
                    delegate: TaskScheduledCard {
                        resultTitle: page.t("latestRunResult")
                        deleteTooltip: page.t("delete")
                        onRunClicked: page.vm.runNow(taskId)
                        onToggleClicked: page.vm.toggleEnabled(taskId)
                        onDeleteClicked: deleteDialog.ask(taskId, name)
                    }
                }
            }

            TaskPanelCard {
                objectName: "backgroundPanel"
                Layout.fillWidth: true
                title: page.t("backgroundRuns")
                header: [
                    TaskIconButton {
                        objectName: "refreshBackgroundButton"
                        iconName: "refresh"
                        tooltip: page.t("refresh")
                        enabled: page.vm ? page.vm.canRefreshBackground : false
                        onClicked: page.vm.refreshBackground()
                    }
                ]

                TaskEmptyState {
                    objectName: "backgroundEmpty"
                    visible: backgroundRepeater.count === 0
                    icon: "clock"
                    title: page.t("noBackgroundRuns")
                    explanation: page.t("noBackgroundRunsDetail")
                }
                // Newest first.
                ColumnLayout {
                    objectName: "backgroundRuns"
                    Layout.fillWidth: true
                    visible: backgroundRepeater.count > 0
                    spacing: 2
                    Repeater {
                        id: backgroundRepeater
                        model: page.vm ? page.vm.backgroundTasks : null
                        delegate: TaskRunRow {}
                    }
                }
            }
        }
    }

    TaskCreateDialog {
        id: createDialog
        parent: Overlay.overlay
        texts: page.texts
        busy: page.vm ? page.vm.creating : false
        errorText: page.vm ? page.vm.createError : ""
        errorDetail: page.vm ? page.vm.createErrorDetail : ""
        defaultTimeZone: page.vm ? page.vm.defaultTimeZone : ""
        // A field left empty is said in the form; otherwise the form waits for the gateway.
        onSubmitted: (kind, name, every, cron, timeZone, at, message, description) =>
            page.vm.create(kind, name, every, cron, timeZone, at, message, description)
    }

    TaskDeleteDialog {
        id: deleteDialog
        parent: Overlay.overlay
        texts: page.texts
        onConfirmed: (taskId) => page.vm.deleteTask(taskId)
    }

    TaskToast {
        id: toast
        objectName: "taskToast"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 20
    }

    Connections {
        target: page.vm
        function onTransientMessage(text) { toast.show(text) }
        function onCreated() { createDialog.close() }
    }
}
