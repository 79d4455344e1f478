import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio
import Veltrio.Core
import "../components"

// The message center: pending approvals with their decisions above, the notification feed below.
// `Screens.messages` decides every text and enabled state.
Item {
    id: page
    objectName: "messagesPage"
    readonly property var vm: Screens.messages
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

            // Why the last answer to an approval was not sent; the request stays for another try.
            Rectangle {
                objectName: "decisionError"
                Layout.fillWidth: true
                visible: page.vm !== null && page.vm.decisionError !== ""
                implicitHeight: decisionColumn.implicitHeight + 20
                radius: 8
                color: Theme.errorContainer
                Column {
                    id: decisionColumn
                    x: 12; y: 10
                    width: parent.width - 24
                    spacing: 4
                    Text {
                        objectName: "decisionErrorText"
                        width: parent.width
                        text: page.vm ? page.vm.decisionError : ""
                        wrapMode: Text.Wrap
                        color: Theme.error
                        font.pixelSize: Theme.smallSize + 1
                    }
                    ErrorDetails {
                        objectName: "decisionErrorDetails"
                        width: parent.width
                        detail: page.vm ? page.vm.decisionErrorDetail : ""
                        label: page.t("errorDetails")
                        hideLabel: page.t("errorHideDetails")
                    }
                }
            }

            TaskPanelCard {
                objectName: "approvalsPanel"
                Layout.fillWidth: true
                title: page.t("pendingApprovals")
                header: [
                    TaskPill {
                        objectName: "approvalCountPill"
                        text: page.vm ? String(page.vm.approvalCount) : "0"
                        tone: page.vm && page.vm.approvalCount > 0 ? "amber" : "grey"
                    },
                    TaskIconButton {
                        objectName: "refreshApprovalsButton"
                        iconName: "refresh"
                        tooltip: page.t("refresh")
                        enabled: page.vm ? page.vm.canRefresh : false
                        onClicked: page.vm.refresh()
                    }
                ]

                TaskEmptyState {
                    objectName: "approvalsEmpty"
                    visible: approvalRepeater.count === 0
                    icon: "shield"
                    title: page.t("noApprovals")
                    explanation: page.t("noApprovalsDetail")
                }
                Repeater {
                    id: approvalRepeater
                    model: page.vm ? page.vm.approvals : null
                    delegate: MessageApprovalCard {
                        onDecided: (requestId, decision) => page.vm.decide(requestId, decision)
                    }
                }
            }

            TaskPanelCard {
                objectName: "notificationsPanel"
                Layout.fillWidth: true
                title: page.t("notifications")
                header: [
                    TaskButton {
                        objectName: "clearNotificationsButton"
                        kind: "text"
                        compact: true
                        text: page.t("clear")
                        enabled: page.vm ? page.vm.canClear : false
                        onClicked: page.vm.clearNotifications()
                    }
                ]

                TaskEmptyState {
                    objectName: "notificationsEmpty"
                    visible: notificationRepeater.count === 0
                    icon: "bell"
                    title: page.t("noMessages")
                    explanation: page.t("noMessagesDetail")
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    visible: notificationRepeater.count > 0
                    spacing: 0
                    Repeater {
                        id: notificationRepeater
                        model: page.vm ? page.vm.notifications : null
                        delegate: MessageNotificationRow {}
                    }
                }
            }
        }
    }
}
