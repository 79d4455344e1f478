import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrio
import Veltrio.Core
import "../components"

// The skills page: search, the four filters and a grid of skill cards; "Use this skill" starts a
// chat prompt. `Screens.skills` decides what is shown.
Item {
    id: page
    objectName: "skillsPage"
    readonly property var vm: Screens.skills
    readonly property var texts: vm ? vm.texts : null
    readonly property int margin: width < 640 ? 16 : 28
    readonly property string view: vm ? vm.view : "loading"
    function t(key) { return texts && texts[key] !== undefined ? texts[key] : "" }

    Component.onCompleted: if (vm) vm.opened()
    // The search and the filter live as long as the page.
    Component.onDestruction: if (vm) vm.left()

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
            width: Math.min(flick.width - 2 * page.margin, 1160)
            spacing: 16

            TaskPageHeader {
                title: Strings.skillsTitle
                subtitle: Strings.skillsSubtitle
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                FormTextField {
                    id: search
                    objectName: "skillSearchField"
                    Layout.fillWidth: true
                    placeholderText: Strings.searchSkills
                    leftPadding: 32
                    text: page.vm ? page.vm.query : ""
                    onTextEdited: if (page.vm) page.vm.query = text
                    TaskIcon {
                        x: 10
                        anchors.verticalCenter: parent.verticalCenter
                        width: 14; height: 14
                        name: "search"
                        color: Theme.faintText
                    }
                }
                TaskButton {
                    objectName: "refreshSkillsButton"
                    kind: "outlined"
                    iconName: "refresh"
                    text: Strings.refresh
                    enabled: page.view !== "loading"
                    onClicked: page.vm.refresh()
                }
            }

            SkillFilterBar {
                objectName: "skillFilters"
                Layout.fillWidth: page.width < 700
                labels: page.vm ? page.vm.filterLabels : []
                current: page.vm ? page.vm.filter : 0
                onSelected: (index) => { if (page.vm) page.vm.filter = index }
            }

            // While loading: a spinner.
            Column {
                objectName: "skillsLoading"
                Layout.fillWidth: true
                Layout.topMargin: 40
                visible: page.view === "loading"
                spacing: 10
                Spinner {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 28; height: 28
                    strokeWidth: 3
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: page.t("loading")
                    color: Theme.secondaryText
                    font.pixelSize: Theme.smallSize
                }
            }

            // A failed load.
            Rectangle {
                objectName: "skillsError"
                Layout.fillWidth: true
                visible: page.view === "failed"
                implicitHeight: errorColumn.implicitHeight + 28
                radius: Theme.cardRadius
                color: Theme.errorContainer
                border.color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.3)
                Column {
                    id: errorColumn
                    x: 16; y: 14
                    width: parent.width - 32
                    spacing: 6
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: Strings.skillsLoadFailed
                        color: Theme.error
                        font.pixelSize: Theme.bodySize + 1
                        font.weight: Font.DemiBold
                    }
                    Text {
                        objectName: "skillsErrorText"
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: page.vm ? page.vm.errorText : ""
                        color: Theme.text
                        font.pixelSize: Theme.smallSize
                    }
                    ErrorDetails {
                        objectName: "skillsErrorDetails"
                        width: parent.width
                        detail: page.vm ? page.vm.errorDetail : ""
                        label: page.t("errorDetails")
                        hideLabel: page.t("errorHideDetails")
                    }
                }
            }

            // Nothing matches.
            TaskEmptyState {
                objectName: "skillsEmpty"
                visible: page.view === "empty"
                icon: "search"
                title: Strings.noSkillsFound
                explanation: ""
            }

            GridLayout {
                objectName: "skillGrid"
                Layout.fillWidth: true
                visible: page.view === "list"
                columns: Math.max(1, Math.floor((column.width + columnSpacing) / (360 + columnSpacing)))
                columnSpacing: 14
                rowSpacing: 14
                Repeater {
                    model: page.vm ? page.vm.skills : null
                    delegate: SkillCard {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 360
                        Layout.alignment: Qt.AlignTop
                        onUseClicked: (name) => page.vm.useSkill(name)
                    }
                }
            }
        }
    }
}
