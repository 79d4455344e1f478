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
